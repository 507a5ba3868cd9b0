import * as TooltipPrimitive from "@radix-ui/react-tooltip";
import type { ReactElement, ReactNode } from "react";
import { useInteractive } from "../../lib/paint";

export const TooltipProvider = TooltipPrimitive.Provider;

/**
 * Shows `label` over its one child (which must take a ref, e.g. a button). Until the page
 * has painted once the child stands alone: nobody hovers a window that is not shown yet.
 */
export function Tooltip({ label, children, side = "bottom" }: {
  label: ReactNode;
  children: ReactElement;
  side?: "top" | "bottom" | "left" | "right";
}) {
  const interactive = useInteractive();
  if (!interactive) return children;
  return (
    <TooltipPrimitive.Root>
      <TooltipPrimitive.Trigger asChild>{children}</TooltipPrimitive.Trigger>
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
