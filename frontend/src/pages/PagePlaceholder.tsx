import type { ReactNode } from "react";

/** The frame every page shares: a heading row and a scrolling body. */
export function PageFrame({ title, actions, children, bodyClassName = "overflow-auto p-4" }: {
  title: string;
  actions?: ReactNode;
  children?: ReactNode;
  /** The body's own layout; by default it scrolls with a margin. */
  bodyClassName?: string;
}) {
  return (
    <section className="flex h-full min-h-0 flex-col">
      <div className="flex h-11 shrink-0 items-center gap-2 border-b border-border px-4">
        <h1 className="text-sm font-semibold">{title}</h1>
        <div className="ml-auto flex items-center gap-2">{actions}</div>
      </div>
      <div className={`min-h-0 flex-1 ${bodyClassName}`}>{children}</div>
    </section>
  );
}
