import * as MenubarPrimitive from "@radix-ui/react-menubar";
import { createContext, useContext, useState, type ReactNode } from "react";
import { cn } from "./cn";

const BAR = "flex h-full items-center gap-0.5";
const TRIGGER = "h-7 rounded px-2.5 text-[13px] outline-none hover:bg-hover data-[state=open]:bg-hover";

// The bar is drawn as plain buttons until the pointer comes over it, when its menus'
// machinery is built (so that it is in before the press), or until one is pressed or
// opened from the keyboard, when it is built with that menu open.
const OpenFirst = createContext<((label: string) => void) | null>(null);

export function Menubar({ children }: { children: ReactNode }) {
  const [built, setBuilt] = useState<{ first?: string } | null>(null);
  if (!built) {
    return (
      <OpenFirst.Provider value={(first) => setBuilt({ first })}>
        <div role="menubar" className={BAR} data-no-drag onPointerEnter={() => setBuilt({})}>
          {children}
        </div>
      </OpenFirst.Provider>
    );
  }
  return (
    <MenubarPrimitive.Root defaultValue={built.first} className={BAR} data-no-drag>
      {children}
    </MenubarPrimitive.Root>
  );
}

export function MenubarMenu({ label, children }: { label: string; children: ReactNode }) {
  const openFirst = useContext(OpenFirst);
  if (openFirst) {
    return (
      <button
        type="button"
        role="menuitem"
        aria-haspopup="menu"
        aria-expanded={false}
        data-state="closed"
        className={TRIGGER}
        onPointerDown={(e) => {
          if (e.button === 0 && !e.ctrlKey) openFirst(label);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter" || e.key === " " || e.key === "ArrowDown") {
            e.preventDefault();
            openFirst(label);
          }
        }}
      >
        {label}
      </button>
    );
  }
  return (
    <MenubarPrimitive.Menu value={label}>
      <MenubarPrimitive.Trigger className={TRIGGER}>{label}</MenubarPrimitive.Trigger>
      <MenubarPrimitive.Portal>
        <MenubarPrimitive.Content
          align="start"
          sideOffset={4}
          className="z-50 min-w-48 rounded-md border border-border bg-bg p-1 text-fg shadow-lg"
        >
          {children}
        </MenubarPrimitive.Content>
      </MenubarPrimitive.Portal>
    </MenubarPrimitive.Menu>
  );
}

export function MenubarItem({ children, shortcut, disabled, onSelect }: {
  children: ReactNode;
  shortcut?: string;
  disabled?: boolean;
  onSelect: () => void;
}) {
  return (
    <MenubarPrimitive.Item
      disabled={disabled}
      onSelect={onSelect}
      className={cn(
        "flex h-8 items-center rounded px-2 text-[13px] outline-none",
        "data-[highlighted]:bg-hover data-[disabled]:opacity-45",
      )}
    >
      <span className="flex-1">{children}</span>
      {shortcut && <span className="ml-6 text-xs text-muted-fg">{shortcut}</span>}
    </MenubarPrimitive.Item>
  );
}

export const MenubarSeparator = () => <MenubarPrimitive.Separator className="my-1 h-px bg-border" />;
