// Markdown as the chat, notes and help pages show it. The renderer (with its math and
// diagram libraries) loads on first use so it stays out of the first bundle; until then
// the text shows as it is.
import { lazy, Suspense } from "react";
import type { MarkdownViewProps } from "./markdown/types";

const MarkdownRenderer = lazy(() => import("./markdown/MarkdownRenderer"));

export function MarkdownView(props: MarkdownViewProps) {
  return (
    <Suspense fallback={<div className={`markdown whitespace-pre-wrap ${props.className ?? ""}`}>{props.text}</div>}>
      <MarkdownRenderer {...props} />
    </Suspense>
  );
}

/** Starts loading the renderer before it is needed. */
export function preloadMarkdown(): void {
  void import("./markdown/MarkdownRenderer");
}
