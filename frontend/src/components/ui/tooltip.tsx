import * as TooltipPrimitive from "@radix-ui/react-tooltip";
import {
  cloneElement,
  useCallback,
  useRef,
  useState,
  type FocusEvent,
  type PointerEvent,
  type ReactElement,
  type ReactNode,
  type Ref,
} from "react";
import { flushSync } from "react-dom";

export const TooltipProvider = TooltipPrimitive.Provider;

type TriggerProps = {
  onPointerEnter?: (e: PointerEvent) => void;
  onPointerDown?: (e: PointerEvent) => void;
  onFocus?: (e: FocusEvent) => void;
  ref?: Ref<HTMLElement>;
};

/**
 * Shows `label` over its one child (which must take a ref, e.g. a button). The tooltip's
 * machinery is built for a child only once the pointer is over it or the keyboard
 * focuses it: a page holds many of them and the user looks at few.
 */
export function Tooltip({ label, children, side = "bottom" }: {
  label: ReactNode;
  children: ReactElement;
  side?: "top" | "bottom" | "left" | "right";
}) {
  const [wanted, setWanted] = useState<"pointer" | "focus" | null>(null);
  const pressed = useRef(false);
  const built = useRef<HTMLElement | null>(null);
  const own = children.props as TriggerProps;
  const attach = useCallback((node: HTMLElement | null) => {
    built.current = node;
  }, []);
  // Built by a keyboard focus, the child is a new element: it takes the focus back.
  const attachFocused = useCallback((node: HTMLElement | null) => {
    built.current = node;
    if (node && !node.contains(document.activeElement)) node.focus();
  }, []);
  if (!wanted) {
    return cloneElement(children as ReactElement<TriggerProps>, {
      // Built at once, so that this pointer's press and click reach the built child, and
      // the move that came in is handed to it: a pointer that stops there shows the tooltip.
      onPointerEnter: (e: PointerEvent) => {
        own.onPointerEnter?.(e);
        if (e.pointerType === "touch") return;
        flushSync(() => setWanted("pointer"));
        built.current?.dispatchEvent(new window.PointerEvent("pointermove", e.nativeEvent));
      },
      onPointerDown: (e: PointerEvent) => {
        own.onPointerDown?.(e);
        pressed.current = true;
      },
      // A focus a press made shows no tooltip, as once built.
      onFocus: (e: FocusEvent) => {
        own.onFocus?.(e);
        if (!pressed.current) setWanted("focus");
        pressed.current = false;
      },
    });
  }
  const focused = wanted === "focus";
  return (
    <TooltipPrimitive.Root defaultOpen={focused}>
      <TooltipPrimitive.Trigger asChild ref={focused ? attachFocused : attach}>
        {children}
      </TooltipPrimitive.Trigger>
      <TooltipPrimitive.Portal>
        <TooltipPrimitive.Content
          side={side}
          sideOffset={6}
          role="tooltip"
          className="z-50 max-w-md rounded-md bg-fg px-2 py-1 text-xs break-words text-bg shadow-md"
        >
          {label}
        </TooltipPrimitive.Content>
      </TooltipPrimitive.Portal>
    </TooltipPrimitive.Root>
  );
}
