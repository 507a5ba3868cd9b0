import * as CollapsiblePrimitive from "@radix-ui/react-collapsible";
import { ChevronRight } from "lucide-react";
import type { ReactNode } from "react";

/** A titled group whose body folds away. */
export function Collapsible({ title, open, onOpenChange, children }: {
  title: string;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  children: ReactNode;
}) {
  return (
    <CollapsiblePrimitive.Root open={open} onOpenChange={onOpenChange}>
      <CollapsiblePrimitive.Trigger className="group flex h-7 w-full items-center gap-1 rounded px-2 text-xs font-medium text-muted-fg outline-none hover:bg-hover">
        <ChevronRight size={14} className="transition-transform group-data-[state=open]:rotate-90" />
        {title}
      </CollapsiblePrimitive.Trigger>
      <CollapsiblePrimitive.Content>{children}</CollapsiblePrimitive.Content>
    </CollapsiblePrimitive.Root>
  );
}
