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

/** One editor's Markdown writer with the Markdown of the runs it wrote last. */
export class BlockMarkdown {
  // By the run's first block; taken only when every block of the run is the same node.
  private written = new WeakMap<Node, { blocks: Node[]; text: string }>();
  // The runs of the document being prepared and the first one not yet looked at: cutting
  // a large note into runs and passing the written ones again in every slice made the
  // preparation quadratic (most of a slice went to finding where the last one stopped).
  private preparing: { doc: Node; runs: Node[][]; next: number } | null = null;

  constructor(private readonly serialize: Serialize) {}

  private run(doc: Node, blocks: Node[]): string {
    const kept = this.written.get(blocks[0]);
    if (kept && kept.blocks.length === blocks.length && kept.blocks.every((b, i) => b === blocks[i])) return kept.text;
    const text = this.serialize(doc.type.create(doc.attrs, blocks));
    this.written.set(blocks[0], { blocks, text });
    return text;
  }

  private runs(doc: Node): Node[][] {
    return this.preparing?.doc === doc ? this.preparing.runs : blockRuns(doc);
  }

  /** The document's Markdown, as the serializer writes the whole document. */
  markdown(doc: Node): string {
    const runs = this.runs(doc);
    if (runs.length < 2) return this.serialize(doc);
    // Each run ends with its line break; runs are one blank line apart.
    return runs.map((blocks) => this.run(doc, blocks).replace(/\n$/, "")).join("\n\n") + "\n";
  }

  /**
   * Writes out runs not yet written, for at most `budgetMs`; true once every run is
   * written. Spread over idle moments, it makes the first `markdown` of a large note quick.
   */
  prepare(doc: Node, budgetMs: number): boolean {
    const until = performance.now() + budgetMs;
    if (this.preparing?.doc !== doc) this.preparing = { doc, runs: blockRuns(doc), next: 0 };
    const state = this.preparing;
    while (state.next < state.runs.length) {
      if (performance.now() >= until) return false;
      this.run(doc, state.runs[state.next++]);
    }
    return true;
  }
}
