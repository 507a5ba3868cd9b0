import { Schema, type Node } from "@milkdown/kit/prose/model";
import { afterEach, describe, expect, test, vi } from "vitest";
import { BlockMarkdown, blockRuns } from "./blockMarkdown";

const schema = new Schema({
  nodes: {
    doc: { content: "block*" },
    paragraph: { group: "block", content: "text*" },
    heading: { group: "block", content: "text*" },
    bullet_list: { group: "block", content: "text*" },
    text: {},
  },
});

// As the editor's serializer: blocks a blank line apart, a line break at the end unless
// there is one; a list right after a list takes the other bullet; an empty paragraph
// writes nothing.
function serialize(doc: Node): string {
  const out: string[] = [];
  let lastBullet = "";
  doc.forEach((block) => {
    const text = block.textContent;
    if (block.type.name === "bullet_list") {
      const bullet = lastBullet === "-" ? "*" : "-";
      out.push(`${bullet} ${text}`);
      lastBullet = bullet;
      return;
    }
    lastBullet = "";
    if (block.type.name === "heading") out.push(`# ${text}`);
    else out.push(text);
  });
  const result = out.join("\n\n");
  return result && !result.endsWith("\n") ? `${result}\n` : result;
}

const blockOf = (spec: string) => {
  const [kind, text = ""] = spec.split(":");
  const type = { p: "paragraph", h: "heading", l: "bullet_list" }[kind]!;
  return schema.node(type, null, text ? [schema.text(text)] : []);
};
const doc = (specs: string[]) => schema.node("doc", null, specs.map(blockOf));

describe("block markdown", () => {
  test.each([
    ["no blocks", []],
    ["one block", ["p:一"]],
    ["paragraphs and headings", ["h:题", "p:一", "p:二", "h:次", "p:三"]],
    ["two lists in a row", ["p:一", "l:a", "l:b", "p:二"]],
    ["lists apart by an empty paragraph", ["l:a", "p:", "l:b", "p:三"]],
    ["empty paragraphs at the ends", ["p:", "p:一", "p:"]],
    ["an empty paragraph last after a list", ["p:一", "l:a", "p:"]],
    ["lists between paragraphs", ["h:题", "p:一", "l:a", "p:二", "l:b", "l:c", "h:次"]],
  ])("%s: as the whole document writes", (_, specs) => {
    const d = doc(specs);
    expect(new BlockMarkdown(serialize).markdown(d)).toBe(serialize(d));
  });

  test("an edit writes out only the run it touched", () => {
    const blocks = Array.from({ length: 50 }, (_, i) => blockOf(`p:段 ${i}`));
    const written: number[] = [];
    const writer = new BlockMarkdown((d) => (written.push(d.childCount), serialize(d)));
    const before = schema.node("doc", null, blocks);
    writer.markdown(before);
    written.length = 0;
    const after = schema.node("doc", null, blocks.map((b, i) => (i === 20 ? blockOf("p:段 20 改") : b)));
    expect(writer.markdown(after)).toBe(serialize(after));
    expect(written).toEqual([1]);
  });

  test("prepared in slices, the first write-out takes the prepared runs", () => {
    const d = doc(Array.from({ length: 30 }, (_, i) => `p:${i}`));
    let calls = 0;
    const writer = new BlockMarkdown((x) => (calls++, serialize(x)));
    while (!writer.prepare(d, 0.01));
    calls = 0;
    expect(writer.markdown(d)).toBe(serialize(d));
    expect(calls).toBe(0);
  });

  describe("on a clock where writing a run takes 1 ms and reading the clock 0.1 ms", () => {
    afterEach(() => void vi.restoreAllMocks());
    const clocked = () => {
      let now = 0;
      vi.spyOn(performance, "now").mockImplementation(() => (now += 0.1));
      let calls = 0;
      const writer = new BlockMarkdown((x) => ((now += 1), calls++, serialize(x)));
      return { writer, calls: () => calls };
    };
    const slicesUntilDone = (writer: BlockMarkdown, d: Node, limit = 1000) => {
      let slices = 1;
      while (!writer.prepare(d, 10) && slices < limit) slices++;
      return slices;
    };

    test("each slice takes up where the last one stopped", () => {
      // 300 runs at ~1.1 ms each, 10 ms a slice: about 35 slices. Passing the runs written
      // in earlier slices again in each slice never got to the end.
      const d = doc(Array.from({ length: 300 }, (_, i) => `p:${i}`));
      const { writer, calls } = clocked();
      expect(slicesUntilDone(writer, d)).toBeLessThanOrEqual(40);
      expect(calls()).toBe(300);
      expect(writer.markdown(d)).toBe(serialize(d));
      expect(calls()).toBe(300);
    });

    test("an edit during the preparation starts it over on the new document, writing only new runs", () => {
      const blocks = Array.from({ length: 100 }, (_, i) => blockOf(`p:段 ${i}`));
      const before = schema.node("doc", null, blocks);
      const after = schema.node("doc", null, blocks.map((b, i) => (i === 5 ? blockOf("p:段 5 改") : b)));
      const { writer, calls } = clocked();
      expect(writer.prepare(before, 30)).toBe(false);
      const early = calls();
      expect(slicesUntilDone(writer, after)).toBeLessThanOrEqual(15);
      expect(calls()).toBe(101);
      expect(early).toBeGreaterThan(5);
      expect(writer.markdown(after)).toBe(serialize(after));
      // The runs of the document before the edit were written in the first slice.
      expect(writer.markdown(before)).toBe(serialize(before));
      expect(calls()).toBe(101);
    });
  });

  test("two lists in a row and empty blocks stay with their neighbours; a list alone does not", () => {
    expect(blockRuns(doc(["p:一", "l:a", "l:b", "p:二", "p:三", "p:", "p:四", "l:c", "h:五"])).map((r) => r.length)).toEqual([
      1, 2, 1, 3, 1, 1,
    ]);
  });
});
