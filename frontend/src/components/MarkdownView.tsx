// Markdown as the chat, notes and help pages show it. The renderer (with its math and
// diagram libraries) loads on first use so it stays out of the first bundle; until then
// the text shows as it is.
import { lazy, Suspense } from "react";

export type ImageResolver = Record<string, string> | ((src: string) => string);

export interface MarkdownViewProps {
  text: string;
  /** Gives code blocks a copy button. */
  copyCode?: boolean;
  /** Where images are loaded from: a table of addresses or a function. */
  images?: ImageResolver;
  className?: string;
  /** The text is still growing: rendered block by block so that finished blocks stay as they are. */
  streaming?: boolean;
}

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
