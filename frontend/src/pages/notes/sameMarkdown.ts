// Comparing two versions of the live editor's document as Markdown without writing out
// the whole of a large note.
import type { Node } from "@milkdown/kit/prose/model";
import type { BlockMarkdown } from "./blockMarkdown";

/**
 * Whether two documents give the same Markdown. Both are written out by runs of blocks
 * (blockMarkdown.ts), so the runs they share are written once: an edit and a block added
 * elsewhere (the editor adds an empty paragraph after a closing list) write out only the
 * runs around them, where comparing the span between the first and the last difference
 * would write out the whole note.
 */
export function sameMarkdown(a: Node, b: Node, writer: BlockMarkdown): boolean {
  return a === b || writer.markdown(a) === writer.markdown(b);
}
