// Comparing two versions of the live editor's document as Markdown without writing out
// the whole of a large note.
import type { Node } from "@milkdown/kit/prose/model";
import { type BlockMarkdown, sameRun } from "./blockMarkdown";

/**
 * Whether two documents give the same Markdown. Both are written out as their runs of
 * blocks joined (blockMarkdown.ts): their texts are read side by side, run by run, and
 * where both have read the same text up to a run of the very same blocks, that run
 * writes the same in both and is passed without writing it out. An edit and a block
 * added elsewhere (the editor adds an empty paragraph after a closing list) write out
 * the runs around them, never the whole note, even before its Markdown was prepared.
 */
export function sameMarkdown(a: Node, b: Node, writer: BlockMarkdown): boolean {
  if (a === b) return true;
  const runsA = writer.runs(a);
  const runsB = writer.runs(b);
  // A document of one run is written out whole.
  if (runsA.length < 2 || runsB.length < 2) return writer.markdown(a) === writer.markdown(b);
  // A run's text with the blank line that follows it in the note.
  const piece = (doc: Node, runs: Node[][], i: number) =>
    writer.runText(doc, runs[i]) + (i < runs.length - 1 ? "\n\n" : "");
  let i = 0;
  let j = 0;
  // Text read from either document and not yet compared (one of them is empty).
  let restA = "";
  let restB = "";
  for (;;) {
    if (restA === "" && restB === "") {
      while (i < runsA.length && j < runsB.length && sameRun(runsA[i], runsB[j]) && (i === runsA.length - 1) === (j === runsB.length - 1)) {
        i++;
        j++;
      }
    }
    while (restA === "" && i < runsA.length) restA = piece(a, runsA, i++);
    while (restB === "" && j < runsB.length) restB = piece(b, runsB, j++);
    // Either has ended: the same only if both have.
    if (restA === "" || restB === "") return restA === restB;
    const length = Math.min(restA.length, restB.length);
    if (restA.slice(0, length) !== restB.slice(0, length)) return false;
    restA = restA.slice(length);
    restB = restB.slice(length);
  }
}
