// A long note lays out only its blocks near the view and the caret. On every caret move the
// engine's own editing reads the text of the whole laid-out editable (for the input method),
// so a 200 KiB note cost 30 ms and more a key there; blocks left out of the layout are not
// read. The blocks far away stay in the editor and its document: a style sheet takes them
// out of the layout (display: none, by their place among the editor's children), and the
// first block shown after each run left out gets the run's height as its top margin, so the
// text on screen and the scroll bar stay where they were.
//
// The rules count the blocks from the start only: a rule that counts from the end makes the
// engine restyle every block of any editor each time a block is added at its end (as a
// note goes in a piece at a time). A new or removed block between the runs moves the lower
// run's count, which is set again before the editor draws the change; an edit that reaches
// into a run, or a caret put into one, shows the blocks again first.
import type { Node } from "@milkdown/kit/prose/model";
import type { Selection, Transaction } from "@milkdown/kit/prose/state";
import type { EditorView } from "@milkdown/kit/prose/view";

/** Below this many blocks every block is laid out. */
export const MIN_BLOCKS = 400;
/** Blocks on each side of the caret that are always laid out. */
export const CARET_BLOCKS = 40;
/** Laid out beyond the view on each side, in view heights. */
export const VIEW_MARGINS = 2;
/** A run shorter than this is laid out: hiding it gains nothing. */
export const MIN_RUN = 20;

/**
 * Blocks left out: `upper` after the first block, `lower` before the last one. The first
 * and the last block are always laid out, so the caret can always reach both ends.
 */
export interface BlockRange {
  upper: number;
  lower: number;
}

/** The blocks of a selection's two ends, in order. */
export interface Selected {
  from: number;
  to: number;
}

/**
 * The blocks to leave out for a view at `viewTop` (from the first block's top) of
 * `viewHeight`, with the selection over blocks `selected`: those over VIEW_MARGINS view
 * heights away from the view and over CARET_BLOCKS blocks away from the selection (a
 * selection is laid out whole: the engine would move an end put in a block left out).
 */
export function chooseRange(slots: readonly number[], viewTop: number, viewHeight: number, selected: Selected): BlockRange {
  const n = slots.length;
  if (n < MIN_BLOCKS) return { upper: 0, lower: 0 };
  const low = viewTop - VIEW_MARGINS * viewHeight;
  const high = viewTop + (VIEW_MARGINS + 1) * viewHeight;
  // The first block that reaches below `low` and the last that starts above `high`.
  let top = 0;
  let first = -1;
  let last = 0;
  for (let i = 0; i < n; i++) {
    const bottom = top + slots[i];
    if (first < 0 && bottom > low) first = i;
    if (top < high) last = i;
    top = bottom;
  }
  if (first < 0) first = n - 1;
  const from = Math.max(1, Math.min(first, selected.from - CARET_BLOCKS));
  const to = Math.min(n - 2, Math.max(last, selected.to + CARET_BLOCKS));
  const upper = from - 1 >= MIN_RUN ? from - 1 : 0;
  const lower = n - 2 - to >= MIN_RUN ? n - 2 - to : 0;
  return { upper, lower };
}

export interface Margins {
  upper: number;
  lower: number;
}

/**
 * The style sheet that leaves out `range` of `count` blocks, with the runs' heights given
 * as the top margins of the blocks after them.
 */
export function rangeCss(scope: string, count: number, range: BlockRange, margins: Margins): string {
  const blocks = `[data-block-window="${scope}"] .ProseMirror > `;
  const rules: string[] = [];
  if (range.upper > 0) {
    rules.push(`${blocks}:nth-child(n+2):nth-child(-n+${range.upper + 1}) { display: none !important; }`);
    rules.push(`${blocks}:nth-child(${range.upper + 2}) { margin-top: ${margins.upper}px !important; }`);
  }
  if (range.lower > 0) {
    rules.push(`${blocks}:nth-child(n+${count - range.lower}):nth-child(-n+${count - 1}) { display: none !important; }`);
    rules.push(`${blocks}:nth-child(${count}) { margin-top: ${margins.lower}px !important; }`);
  }
  return rules.join("\n");
}

function selectedBlocks(doc: Node, selection: Selection): Selected {
  return { from: doc.resolve(selection.from).index(0), to: doc.resolve(selection.to).index(0) };
}

interface Size {
  /** From the block's top to the next block's top, all laid out. */
  slot: number;
  height: number;
}

let scopes = 0;

/** The window of laid-out blocks of one live editor. */
export class BlockWindow {
  private readonly scope = String(++scopes);
  private readonly style = document.createElement("style");
  private sizes = new WeakMap<Element, Size>();
  private range: BlockRange = { upper: 0, lower: 0 };
  private margins: Margins = { upper: 0, lower: 0 };
  /** The document last drawn. */
  private drawn: Node | null = null;
  /** The caret's block when the window was last chosen. */
  private caret = 0;
  private count = 0;
  /** The document positions where the runs left out end and start, while there are any. */
  private bounds: { upperEnd: number; lowerStart: number } | null = null;
  private frame = 0;
  /** The editor's width when its blocks were measured. */
  private width = -1;

  constructor(
    private readonly host: HTMLElement,
    private readonly scroller: HTMLElement,
    private readonly view: () => EditorView | null,
    /** False while the note is still going in or the editor is kept under another. */
    private readonly active: () => boolean,
  ) {
    host.dataset.blockWindow = this.scope;
    document.head.append(this.style);
    scroller.addEventListener("scroll", this.onScroll, { passive: true });
    host.addEventListener("load", this.onLoad, true);
    window.addEventListener("resize", this.onResize);
  }

  destroy(): void {
    cancelAnimationFrame(this.frame);
    this.scroller.removeEventListener("scroll", this.onScroll);
    this.host.removeEventListener("load", this.onLoad, true);
    window.removeEventListener("resize", this.onResize);
    this.style.remove();
  }

  /** Lays every block out and measures them again (the text's size or width changed). */
  relayout(): void {
    this.sizes = new WeakMap();
    this.showAll();
    this.schedule();
  }

  /** Looks again on the next frame. */
  schedule(): void {
    cancelAnimationFrame(this.frame);
    this.frame = requestAnimationFrame(() => this.refresh());
  }

  /**
   * Before the editor draws `tr`: an edit that reaches into a run, or a caret put into
   * one, shows the blocks again first (the engine cannot put a caret into a block that is
   * not laid out).
   */
  beforeDraw(tr: Transaction): void {
    if (!this.bounds) return;
    let { upperEnd, lowerStart } = this.bounds;
    let reached = false;
    for (const map of tr.mapping.maps) {
      map.forEach((from, to) => {
        if (from < upperEnd || to > lowerStart) reached = true;
      });
      upperEnd = map.map(upperEnd, -1);
      lowerStart = map.map(lowerStart, 1);
    }
    const { anchor, head } = tr.selection;
    if (reached) {
      this.showAll();
      this.schedule();
      return;
    }
    this.bounds = { upperEnd, lowerStart };
    // A block added or removed between the runs moves the lower run's count.
    if (tr.doc.childCount !== this.count) this.setCss(tr.doc.childCount, this.range, this.margins);
    if (Math.min(anchor, head) < upperEnd || Math.max(anchor, head) > lowerStart) {
      // The caret jumped (to either end, or back to an edit undone): the window moves to
      // it from the sizes kept, before the engine is asked to put the caret there.
      if (tr.docChanged || !this.moveTo(tr)) {
        this.showAll();
        this.schedule();
      }
    }
  }

  /** Lays out the blocks around the caret of `tr` (no edit in it); false if a left-out block has no size. */
  private moveTo(tr: Transaction): boolean {
    const editor = this.editor();
    if (!editor) return false;
    const blocks = editor.children;
    if (blocks.length !== tr.doc.childCount) return false;
    const slots = this.measure(blocks);
    if (!slots) return false;
    const selected = selectedBlocks(tr.doc, tr.selection);
    this.caret = tr.doc.resolve(tr.selection.head).index(0);
    let caretTop = 0;
    for (let i = 0; i < this.caret; i++) caretTop += slots[i];
    const height = this.scroller.clientHeight;
    this.apply(tr.doc, blocks, slots, chooseRange(slots, caretTop - height / 2, height, selected));
    this.schedule();
    return true;
  }

  /** After the editor drew a change: a caret near a run's edge moves the window. */
  afterDraw(view: EditorView): void {
    if (view.state.doc !== this.drawn) {
      // Edited where the selection is: those blocks are measured again.
      this.drawn = view.state.doc;
      const { from, to } = selectedBlocks(view.state.doc, view.state.selection);
      const blocks = view.dom.children;
      for (let i = Math.max(0, from - 1); i <= Math.min(blocks.length - 1, to + 1); i++) this.sizes.delete(blocks[i]);
    }
    if (!this.bounds) {
      if (this.active() && view.state.doc.childCount >= MIN_BLOCKS) this.schedule();
      return;
    }
    const { doc, selection } = view.state;
    const caret = doc.resolve(selection.head).index(0);
    const selected = selectedBlocks(doc, selection);
    const near = CARET_BLOCKS / 4;
    const nearRun =
      (this.range.upper > 0 && selected.from - this.range.upper <= near) ||
      (this.range.lower > 0 && doc.childCount - 1 - this.range.lower - selected.to <= near);
    // Moved away from where it was (a click), the caret no longer holds blocks laid out.
    if (nearRun || Math.abs(caret - this.caret) > near) this.schedule();
  }

  // A new width (the window's, or the sidebar's) wraps the text anew: everything is
  // measured again once the view moves.
  private readonly onResize = () => this.schedule();

  private readonly onScroll = () => {
    if (this.bounds && !this.nearEdge() && this.host.clientWidth === this.width) return;
    this.schedule();
  };

  // An image that loads changes its block's height: a block left out is measured again.
  private readonly onLoad = (e: Event) => {
    if (!(e.target instanceof HTMLImageElement)) return;
    const editor = this.editor();
    let block: Element | null = e.target;
    while (block && block.parentElement !== editor) block = block.parentElement;
    if (block) this.sizes.delete(block);
    this.schedule();
  };

  private editor(): HTMLElement | null {
    return this.view()?.dom ?? null;
  }

  /** The view within one view height of a run left out. */
  private nearEdge(): boolean {
    const editor = this.editor();
    if (!editor) return false;
    const blocks = editor.children;
    const view = this.scroller.getBoundingClientRect();
    if (this.range.upper > 0) {
      const shown = blocks[this.range.upper + 1]?.getBoundingClientRect();
      if (shown && view.top - shown.top < view.height) return true;
    }
    if (this.range.lower > 0) {
      const shown = blocks[blocks.length - 2 - this.range.lower]?.getBoundingClientRect();
      if (shown && shown.bottom - view.bottom < view.height) return true;
    }
    return false;
  }

  private showAll(): void {
    this.setCss(0, { upper: 0, lower: 0 }, { upper: 0, lower: 0 });
    this.bounds = null;
  }

  private setCss(count: number, range: BlockRange, margins: Margins): void {
    this.count = count;
    this.range = range;
    this.margins = margins;
    // The same text set again would still restyle the whole page.
    const css = rangeCss(this.scope, count, range, margins);
    if (this.style.textContent !== css) this.style.textContent = css;
  }

  private refresh(): void {
    const view = this.view();
    if (!view || !this.active()) return;
    const editor = view.dom;
    const blocks = editor.children;
    const doc = view.state.doc;
    // A widget among the blocks would shift the counts: every block is laid out then.
    if (doc.childCount < MIN_BLOCKS || blocks.length !== doc.childCount) {
      this.showAll();
      return;
    }
    if (this.host.clientWidth !== this.width) {
      this.width = this.host.clientWidth;
      this.relayout();
      return;
    }
    const slots = this.measure(blocks);
    if (!slots) {
      // A block left out has no size: lay everything out and measure it all next frame.
      this.showAll();
      this.schedule();
      return;
    }
    const first = blocks[0].getBoundingClientRect();
    const frame = this.scroller.getBoundingClientRect();
    this.caret = doc.resolve(view.state.selection.head).index(0);
    this.apply(doc, blocks, slots, chooseRange(slots, frame.top - first.top, frame.height, selectedBlocks(doc, view.state.selection)));
  }

  private apply(doc: Node, blocks: HTMLCollection, slots: number[], range: BlockRange): void {
    const n = blocks.length;
    const gapAfter = (i: number) => slots[i] - this.sizes.get(blocks[i])!.height;
    let upper = range.upper > 0 ? gapAfter(0) : 0;
    for (let i = 1; i <= range.upper; i++) upper += slots[i];
    let lower = range.lower > 0 ? gapAfter(n - 2 - range.lower) : 0;
    for (let i = n - 1 - range.lower; i <= n - 2; i++) lower += slots[i];
    this.setCss(n, range, { upper, lower });
    if (range.upper === 0 && range.lower === 0) {
      this.bounds = null;
      return;
    }
    let upperEnd = 0;
    for (let i = 0; i <= range.upper; i++) upperEnd += doc.child(i).nodeSize;
    let lowerStart = doc.content.size;
    for (let i = n - 1; i >= n - 1 - range.lower; i--) lowerStart -= doc.child(i).nodeSize;
    this.bounds = { upperEnd: range.upper > 0 ? upperEnd : 0, lowerStart: range.lower > 0 ? lowerStart : doc.content.size };
  }

  /**
   * The slot of every block: the one kept, else measured (laid out ones); null when a
   * block left out has none.
   */
  private measure(blocks: HTMLCollection): number[] | null {
    const n = blocks.length;
    const shown = (i: number) => i === 0 || i === n - 1 || (i > this.range.upper && i < n - 1 - this.range.lower);
    const slots = new Array<number>(n);
    for (let i = n - 1; i >= 0; i--) {
      const block = blocks[i];
      const kept = this.sizes.get(block);
      if (kept) {
        slots[i] = kept.slot;
        continue;
      }
      if (!shown(i)) return null;
      // Measured once: a block keeps its size until it is edited, an image in it loads or
      // the width changes. Before a block left out, its gap below is its bottom margin.
      const rect = block.getBoundingClientRect();
      const slot =
        i === n - 1 ? rect.height
        : shown(i + 1) ? blocks[i + 1].getBoundingClientRect().top - rect.top
        : rect.height + parseFloat(getComputedStyle(block).marginBottom);
      this.sizes.set(block, { slot, height: rect.height });
      slots[i] = slot;
    }
    return slots;
  }
}
