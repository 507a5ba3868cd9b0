import type { ReactNode } from "react";

/** The frame every page shares: a heading row and a scrolling body. */
export function PageFrame({ title, actions, children, bodyClassName }: {
  title: string;
  actions?: ReactNode;
  children?: ReactNode;
  /** Replaces the body's padding and scrolling, for pages that scroll their own parts. */
  bodyClassName?: string;
}) {
  return (
    <section className="flex h-full min-h-0 flex-col">
      <div className="flex h-11 shrink-0 items-center gap-2 border-b border-border px-4">
        <h1 className="text-sm font-semibold">{title}</h1>
        <div className="ml-auto flex items-center gap-2">{actions}</div>
      </div>
      <div className={`min-h-0 flex-1 ${bodyClassName ?? "overflow-auto p-4"}`}>{children}</div>
    </section>
  );
}
