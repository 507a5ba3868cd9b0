// Opening a large note in the live editor a piece at a time. Parsing the Markdown of a
// 200 KiB note takes seconds in the window's engine and drawing all of it seconds more, so
// the editor starts with the note's first piece and the rest is parsed and put at the
// document's end in short slices. The text is cut only before a heading that starts a
// line after a blank line outside any fenced block, and not at all when the note holds
// something whose meaning reaches across blocks (link definitions, HTML blocks, display
// math): there each piece parses to the same blocks alone as within the whole note.
// Until every piece is in, the user edits what is shown; the note's text is then the
// shown document written out, followed by the pieces not yet parsed, as they stand.
// Slices are not edits: no undo entry, no report, and no other plugin's fix appended to
// them (a fix of a block that is only being shown would write back a note nobody changed).
import { Fragment, type Node } from "@milkdown/kit/prose/model";
import { Plugin, type EditorState, type Transaction } from "@milkdown/kit/prose/state";

// Link and footnote definitions, HTML blocks that may hold blank lines, and display math.
const NO_CUTS = /^ {0,3}\[[^\]\n]+\]:|<!--|<\?|<!\[CDATA\[|<![A-Za-z]|<(?:script|pre|style|textarea)\b|\$\$/im;
const HEADING = /^#{1,6}(?:[ \t]|$)/;
const FENCE_OPEN = /^\s*(`{3,}|~{3,})/;
const FENCE_CLOSE = /^ {0,3}(`{3,}|~{3,})\s*$/;

/** The offsets where `text` can be cut into pieces that parse alone as they do together. */
export function pieceCuts(text: string): number[] {
  return [...cutsOf(text)];
}

/**
 * The offsets where `text` can be cut, found as they are asked for: looking through all of
 * a large note at once held its opening for 10-35 ms.
 */
function* cutsOf(text: string): Generator<number> {
  if (NO_CUTS.test(text)) return;
  let fence: string | null = null;
  let blankBefore = false;
  let contentBefore = false;
  for (let at = 0; at < text.length; ) {
    const end = text.indexOf("\n", at);
    const next = end < 0 ? text.length : end + 1;
    const line = text.slice(at, end < 0 ? text.length : end).replace(/\r$/, "");
    if (fence !== null) {
      const close = FENCE_CLOSE.exec(line)?.[1];
      if (close && close[0] === fence[0] && close.length >= fence.length) fence = null;
    } else {
      if (blankBefore && contentBefore && HEADING.test(line)) yield at;
      fence = FENCE_OPEN.exec(line)?.[1] ?? null;
    }
    const blank = line.trim() === "";
    blankBefore = blank;
    contentBefore ||= !blank;
    at = next;
  }
}

/** A note's text parsed and put into the view a piece at a time. */
export class PieceMount {
  private readonly cuts: Iterator<number>;
  // The next cut not yet passed (the text's end once there are no more).
  private cut = 0;
  // The offset of the first character not yet parsed, and the blocks parsed so far.
  private at = 0;
  private readonly blocks: Node[] = [];
  private shown: Node | null = null;

  constructor(
    private readonly text: string,
    private readonly parse: (markdown: string) => Node,
  ) {
    this.cuts = cutsOf(text);
  }

  /** The end of the piece that starts at the current offset and is at least `size` long. */
  private pieceEnd(size: number): number {
    while (this.cut < this.text.length && !(this.cut > this.at && this.cut >= this.at + size)) {
      const next = this.cuts.next();
      this.cut = next.done ? this.text.length : next.value;
    }
    return this.cut;
  }

  /** Parses the next piece, at least `size` long: a document of its blocks. */
  private take(size: number): Node {
    const end = this.pieceEnd(size);
    const piece = this.parse(this.text.slice(this.at, end));
    this.at = end;
    piece.forEach((block) => this.blocks.push(block));
    this.shown = null;
    return piece;
  }

  /** The document the editor starts with: the first piece, at least `size` long. */
  first(size: number): Node {
    return this.take(size);
  }

  get complete(): boolean {
    return this.at >= this.text.length;
  }

  /** The opened document so far: the blocks of the pieces parsed (the whole one once complete). */
  opened(like: Node): Node {
    this.shown ??= like.type.create(like.attrs, Fragment.fromArray(this.blocks));
    return this.shown;
  }

  /** The note's text given the shown document's Markdown: followed by the pieces not yet parsed. */
  noteText(shownMarkdown: string): string {
    if (this.complete) return shownMarkdown;
    // Ending with one line break, as the editor writes a note.
    const shown = shownMarkdown.replace(/\n+$/, "");
    const rest = this.text.slice(this.at).replace(/\n*$/, "\n");
    return shown ? `${shown}\n\n${rest}` : rest;
  }

  /** Parses the next piece, at least `size` long, and puts it at the end of the document. */
  step(state: EditorState, size: number): Transaction {
    return state.tr.insert(state.doc.content.size, this.take(size).content).setMeta("addToHistory", false);
  }
}

/** Whether two documents hold the very same blocks (neither changed the other's). */
export function sameBlocks(a: Node, b: Node): boolean {
  if (a.childCount !== b.childCount) return false;
  for (let i = 0; i < a.childCount; i++) if (a.child(i) !== b.child(i)) return false;
  return true;
}

/**
 * Runs `update` (an update of the view whose element is `dom`) without the editor keeping
 * the scroll position: it measures the document before and after any update in an engine
 * without CSS scroll anchoring (the style property missing is its sign), which lays out
 * the whole note at once. Blocks put in at the end move nothing in sight.
 */
export function withoutScrollKeeping(dom: HTMLElement, update: () => void): void {
  const style = dom.style as Omit<CSSStyleDeclaration, "overflowAnchor"> & { overflowAnchor?: string };
  const own = Object.prototype.hasOwnProperty.call(style, "overflowAnchor");
  if (style.overflowAnchor == null) Object.defineProperty(style, "overflowAnchor", { value: "auto", configurable: true });
  try {
    update();
  } finally {
    if (!own) delete style.overflowAnchor;
  }
}

/**
 * Keeps other plugins from appending their transactions to the slice being dispatched
 * (`current`): they would fix up blocks as if they had been edited. Their fixes still
 * come with the user's edits.
 */
export function mountStepsAlone(current: () => Transaction | null): Plugin {
  return new Plugin({
    filterTransaction: (tr) => {
      const step = current();
      return step === null || tr === step;
    },
  });
}
