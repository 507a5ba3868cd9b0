// Writing the live editor's document out as Markdown without writing out the whole of a
// large note each time: the document is cut into runs of top-level blocks, each run's
// Markdown is kept for as long as its blocks are the same nodes (an edit makes new nodes
// only for the blocks it touches), and the note's Markdown is the runs' joined with a
// blank line, as the serializer joins top-level blocks. Runs are cut only where that join
// is what the whole document writes: a list right after a list takes the other bullet,
// and an empty block writes nothing but its blank lines, so two lists in a row and an
// empty block stay in one run with the blocks beside them.
import type { Node } from "@milkdown/kit/prose/model";

export type Serialize = (doc: Node) => string;

const LISTS = new Set(["bullet_list", "ordered_list"]);

/** Whether the Markdown of the blocks on either side is the same alone as together. */
function cutsCleanly(before: Node, after: Node): boolean {
  const empty = (b: Node) => b.isTextblock && b.content.size === 0;
  if (empty(before) || empty(after)) return false;
  return !(LISTS.has(before.type.name) && LISTS.has(after.type.name));
}

/** The document's top-level blocks in runs that write the same alone as together. */
export function blockRuns(doc: Node): Node[][] {
  const runs: Node[][] = [];
  doc.forEach((block, _offset, i) => {
    if (i > 0 && !cutsCleanly(doc.child(i - 1), block)) runs[runs.length - 1].push(block);
    else runs.push([block]);
  });
  return runs;
}

/** Whether two runs are the very same blocks. */
export const sameRun = (a: Node[], b: Node[]): boolean => a.length === b.length && a.every((block, i) => block === b[i]);

/** One editor's Markdown writer with the Markdown of the runs it wrote last. */
export class BlockMarkdown {
  // By the run's first block; taken only when every block of the run is the same node.
  // The text is kept without its closing line break, as the runs are joined.
  private written = new WeakMap<Node, { blocks: Node[]; text: string }>();
  // Each document's runs, cut once: a write-out and the comparisons before it take the
  // same document's runs several times.
  private cut = new WeakMap<Node, Node[][]>();
  // The document being prepared and its first run not yet looked at: passing the written
  // runs again in every slice made the preparation quadratic.
  private preparing: { doc: Node; next: number } | null = null;

  constructor(private readonly serialize: Serialize) {}

  /** The document's top-level blocks in runs (blockRuns), cut once per document. */
  runs(doc: Node): Node[][] {
    let runs = this.cut.get(doc);
    if (!runs) this.cut.set(doc, (runs = blockRuns(doc)));
    return runs;
  }

  /** The Markdown of one of the document's runs, without its closing line break. */
  runText(doc: Node, blocks: Node[]): string {
    const kept = this.written.get(blocks[0]);
    if (kept && sameRun(kept.blocks, blocks)) return kept.text;
    const text = this.serialize(doc.type.create(doc.attrs, blocks)).replace(/\n$/, "");
    this.written.set(blocks[0], { blocks, text });
    return text;
  }

  /** The document's Markdown, as the serializer writes the whole document. */
  markdown(doc: Node): string {
    const runs = this.runs(doc);
    if (runs.length < 2) return this.serialize(doc);
    // Runs are one blank line apart; the note ends with a line break.
    return runs.map((blocks) => this.runText(doc, blocks)).join("\n\n") + "\n";
  }

  /**
   * Writes out runs not yet written, for at most `budgetMs`; true once every run is
   * written. Spread over idle moments, it makes the first `markdown` of a large note quick.
   */
  prepare(doc: Node, budgetMs: number): boolean {
    const until = performance.now() + budgetMs;
    if (this.preparing?.doc !== doc) this.preparing = { doc, next: 0 };
    const state = this.preparing;
    const runs = this.runs(doc);
    while (state.next < runs.length) {
      if (performance.now() >= until) return false;
      this.runText(doc, runs[state.next++]);
    }
    return true;
  }
}
