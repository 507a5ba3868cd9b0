import * as MenubarPrimitive from "@radix-ui/react-menubar";
import type { ReactNode } from "react";
import { cn } from "./cn";

export const Menubar = ({ children }: { children: ReactNode }) => (
  <MenubarPrimitive.Root className="flex h-full items-center gap-0.5" data-no-drag>
    {children}
  </MenubarPrimitive.Root>
);

export function MenubarMenu({ label, children }: { label: string; children: ReactNode }) {
  return (
    <MenubarPrimitive.Menu>
      <MenubarPrimitive.Trigger className="h-7 rounded px-2.5 text-[13px] outline-none hover:bg-hover data-[state=open]:bg-hover">
        {label}
      </MenubarPrimitive.Trigger>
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
