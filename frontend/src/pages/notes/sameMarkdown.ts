// Comparing two versions of the live editor's document as Markdown without writing out
// the whole of a large note.
import type { Node } from "@milkdown/kit/prose/model";

/**
 * Whether two documents give the same Markdown, writing out only the top-level blocks
 * between their common head and tail (an edit keeps every block it does not touch, and
 * a block re-rendered with the same content is a new block that writes the same).
 */
export function sameMarkdown(a: Node, b: Node, serialize: (doc: Node) => string): boolean {
  let head = 0;
  while (head < a.childCount && head < b.childCount && a.child(head) === b.child(head)) head++;
  let endA = a.childCount;
  let endB = b.childCount;
  while (endA > head && endB > head && a.child(endA - 1) === b.child(endB - 1)) {
    endA--;
    endB--;
  }
  if (endA === head && endB === head) return true;
  // With the unchanged block on either side: how a block is written can depend on its
  // neighbour (two lists in a row).
  const from = Math.max(0, head - 1);
  const part = (doc: Node, end: number) => {
    const blocks: Node[] = [];
    for (let i = from; i < Math.min(doc.childCount, end + 1); i++) blocks.push(doc.child(i));
    return serialize(doc.type.create(doc.attrs, blocks));
  };
  return part(a, endA) === part(b, endB);
}
