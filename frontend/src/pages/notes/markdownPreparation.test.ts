import { Schema, type Node } from "@milkdown/kit/prose/model";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { BlockMarkdown } from "./blockMarkdown";
import { MarkdownPreparation } from "./markdownPreparation";
import { sameMarkdown } from "./sameMarkdown";

const schema = new Schema({
  nodes: {
    doc: { content: "block*" },
    paragraph: { group: "block", content: "text*" },
    text: {},
  },
});
const serialize = (doc: Node) => {
  const out: string[] = [];
  doc.forEach((block) => void (block.content.size && out.push(block.textContent)));
  return out.length ? `${out.join("\n\n")}\n` : "";
};
const paragraph = (text: string) => schema.node("paragraph", null, text ? [schema.text(text)] : []);

// An editor of a note of 200 paragraphs, where writing out a run takes 1 ms: its document
// changes as `edit` says, and the autosave starts with each `touch`.
function editor() {
  let now = 0;
  vi.spyOn(performance, "now").mockImplementation(() => now);
  const opened = schema.node("doc", null, Array.from({ length: 200 }, (_, i) => paragraph(`段 ${i}`)));
  let doc = opened;
  let reported = false;
  const written: Node[] = [];
  // Per autosave started: when, and how many runs were written out by then.
  const touches: { at: number; written: number }[] = [];
  const writer = new BlockMarkdown((d) => ((now += 1), written.push(d), serialize(d)));
  const preparation = new MarkdownPreparation(
    writer,
    {
      doc: () => doc,
      writesAsOpened: (d) => sameMarkdown(opened, d, writer),
      reported: () => reported,
      touch: () => void touches.push({ at: Date.now(), written: written.length }),
    },
    { sliceMs: 10, gapMs: 0, afterEditMs: 300 },
  );
  return {
    preparation,
    edit(change: (blocks: Node[]) => Node[]) {
      const blocks: Node[] = [];
      doc.forEach((b) => void blocks.push(b));
      doc = schema.node("doc", null, change(blocks));
      preparation.edited();
    },
    /** Runs written out so far (the comparisons' included). */
    written: () => written.length,
    touches,
    report: () => void (reported = true),
    markdownCalls: () => {
      const before = written.length;
      expect(writer.markdown(doc)).toBe(serialize(doc));
      return written.length - before;
    },
  };
}

describe("preparing the Markdown", () => {
  beforeEach(() => void vi.useFakeTimers({ now: 0 }));
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  test("a note opened, shown whole and left alone writes nothing out", () => {
    const e = editor();
    e.preparation.mounted();
    vi.advanceTimersByTime(60_000);
    expect(e.written()).toBe(0);
    expect(e.touches).toEqual([]);
  });

  test("an edit that leaves the Markdown as opened writes out only the runs it touched and starts no autosave", () => {
    const e = editor();
    // The editor adds an empty paragraph at the end on the first click.
    e.edit((blocks) => [...blocks, paragraph("")]);
    vi.advanceTimersByTime(60_000);
    expect(e.written()).toBeLessThanOrEqual(2);
    expect(e.touches).toEqual([]);
  });

  test("an edit taken back after it was reported starts the autosave, with nothing prepared", () => {
    const e = editor();
    e.report();
    e.edit((blocks) => blocks.map((b, i) => (i === 3 ? paragraph("段 3") : b)));
    vi.advanceTimersByTime(60_000);
    expect(e.written()).toBeLessThanOrEqual(2);
    expect(e.touches.map((t) => t.at)).toEqual([300]);
  });

  test("the first edit starts the autosave once the whole note is prepared; a later edit at once", () => {
    const e = editor();
    e.edit((blocks) => blocks.map((b, i) => (i === 3 ? paragraph("段 3 改") : b)));
    vi.advanceTimersByTime(299);
    expect(e.touches).toEqual([]);
    vi.advanceTimersByTime(60_000);
    // Once every run was written, in slices.
    expect(e.touches).toHaveLength(1);
    expect(e.touches[0].written).toBeGreaterThanOrEqual(200);
    expect(e.markdownCalls()).toBe(0);

    vi.setSystemTime(100_000);
    e.edit((blocks) => blocks.map((b, i) => (i === 150 ? paragraph("段 150 改") : b)));
    expect(e.touches.map((t) => t.at)).toEqual([e.touches[0].at, 100_000]);
    vi.advanceTimersByTime(60_000);
    expect(e.touches).toHaveLength(2);
    expect(e.markdownCalls()).toBe(0);
  });

  test("typing keeps the preparation waiting for a pause", () => {
    const e = editor();
    for (let key = 0; key < 10; key++) {
      e.edit((blocks) => blocks.map((b, i) => (i === 0 ? paragraph(`段 0 ${key}`) : b)));
      vi.advanceTimersByTime(200);
    }
    // Only the comparisons of the first edits (nothing yet to prepare before a pause).
    expect(e.written()).toBe(0);
    expect(e.touches).toEqual([]);
    vi.advanceTimersByTime(60_000);
    expect(e.touches).toHaveLength(1);
    expect(e.markdownCalls()).toBe(0);
  });
});
