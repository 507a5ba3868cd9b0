// When the live editor prepares its note's Markdown (blockMarkdown.ts) and when it
// announces an edit (which starts the autosave). Writing out a large note takes a second
// or more of slices, which a note that is only read, or has the caret put in it, never
// needs: nothing is prepared until an edit changes the Markdown. Until a whole document
// was prepared once, an edit is announced only once it is, so that the autosave's
// write-out finds it prepared instead of writing the whole note out in one go; from then
// on an edit leaves only the runs it touched and is announced at once.
import type { Node } from "@milkdown/kit/prose/model";
import type { BlockMarkdown } from "./blockMarkdown";

export interface PreparationTimes {
  /** The length of a slice. */
  sliceMs: number;
  /** The wait between slices. */
  gapMs: number;
  /** The pause in typing after an edit before anything is prepared: a slice right after a
   * key delays the frame that shows it. */
  afterEditMs: number;
}

export class MarkdownPreparation {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private prepared = false;
  private unannounced = false;

  constructor(
    private readonly writer: BlockMarkdown,
    private readonly editor: {
      /** The editor's document; null once it is gone. */
      doc: () => Node | null;
      /** Whether the document writes the Markdown the note opened with. */
      writesAsOpened: (doc: Node) => boolean;
      /** Whether an edit was reported since the note opened (taking it back is an edit). */
      reported: () => boolean;
      /** Announces an edit. */
      touch: () => void;
    },
    private readonly times: PreparationTimes,
  ) {}

  /** The document was edited. */
  edited(): void {
    this.unannounced = true;
    if (this.prepared) this.announce();
    this.schedule(() => {
      const doc = this.editor.doc();
      if (doc === null) return;
      if (!this.prepared && this.editor.writesAsOpened(doc)) {
        if (!this.editor.reported()) this.unannounced = false;
        this.announce();
        return;
      }
      this.prepare();
    }, this.times.afterEditMs);
  }

  /** The rest of the note was put in: prepared too once the note is edited. */
  mounted(): void {
    if (this.prepared || this.unannounced) this.prepare();
  }

  stop(): void {
    clearTimeout(this.timer);
  }

  private announce(): void {
    if (!this.unannounced) return;
    this.unannounced = false;
    this.editor.touch();
  }

  private prepare(): void {
    this.schedule(() => {
      const doc = this.editor.doc();
      if (doc === null) return;
      if (!this.writer.prepare(doc, this.times.sliceMs)) return this.prepare();
      this.prepared = true;
      this.announce();
    }, this.times.gapMs);
  }

  private schedule(run: () => void, delay: number): void {
    clearTimeout(this.timer);
    this.timer = setTimeout(run, delay);
  }
}
