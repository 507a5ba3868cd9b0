import { Schema, type Node } from "@milkdown/kit/prose/model";
import { describe, expect, test } from "vitest";
import { BlockMarkdown } from "./blockMarkdown";
import { sameMarkdown } from "./sameMarkdown";

const schema = new Schema({
  nodes: {
    doc: { content: "block+" },
    paragraph: { group: "block", content: "text*" },
    bullet_list: { group: "block", content: "text*" },
    text: {},
  },
});

// As the editor's serializer: blocks a blank line apart, a list right after a list takes
// the other bullet, an empty paragraph writes nothing.
function serialize(doc: Node): string {
  const out: string[] = [];
  let lastBullet = "";
  doc.forEach((block) => {
    if (block.type.name === "bullet_list") {
      lastBullet = lastBullet === "-" ? "*" : "-";
      out.push(`${lastBullet} ${block.textContent}`);
      return;
    }
    lastBullet = "";
    out.push(block.textContent);
  });
  const result = out.join("\n\n");
  return result && !result.endsWith("\n") ? `${result}\n` : result;
}

const block = (spec: string) => {
  const [kind, text] = spec.split(":");
  return schema.node(kind === "l" ? "bullet_list" : "paragraph", null, text ? [schema.text(text)] : []);
};
const doc = (blocks: Node[]) => schema.node("doc", null, blocks);

describe("sameMarkdown", () => {
  const blocks = ["p:一", "l:a", "l:b", "p:", "l:c", "p:二", "p:三"].map(block);
  const opened = doc(blocks);

  test.each([
    ["the same document", blocks, true],
    ["a block made again with the same content", blocks.map((b, i) => (i === 5 ? block("p:二") : b)), true],
    ["every block made again", blocks.map((b) => b.copy(b.content)), true],
    ["a changed block", blocks.map((b, i) => (i === 5 ? block("p:二改") : b)), false],
    ["a changed first block", blocks.map((b, i) => (i === 0 ? block("p:一改") : b)), false],
    ["a changed last block", blocks.map((b, i) => (i === 6 ? block("p:三改") : b)), false],
    ["a block added", [...blocks.slice(0, 5), block("p:新"), ...blocks.slice(5)], false],
    ["a block added at the end", [...blocks, block("p:新")], false],
    ["a block removed", blocks.filter((_, i) => i !== 5), false],
    // The empty paragraph writes nothing, but without it the second list takes the other bullet.
    ["the empty paragraph between two lists removed", blocks.filter((_, i) => i !== 3), false],
    ["a list turned into a paragraph", blocks.map((b, i) => (i === 2 ? block("p:b") : b)), false],
  ])("%s", (_, next, same) => {
    expect(sameMarkdown(opened, doc(next), new BlockMarkdown(serialize))).toBe(same);
    expect(same).toBe(serialize(opened) === serialize(doc(next)));
  });

  test("an edit at the start and a paragraph added at the end write out only the blocks around them", () => {
    const many = Array.from({ length: 200 }, (_, i) => block(`p:段 ${i}`));
    const before = doc(many);
    const after = doc([block("p:段 0 改"), ...many.slice(1), block("p:")]);
    const written: number[] = [];
    const writer = new BlockMarkdown((d) => (written.push(d.childCount), serialize(d)));
    while (!writer.prepare(before, 100));
    written.length = 0;
    expect(sameMarkdown(before, after, writer)).toBe(false);
    expect(Math.max(...written)).toBeLessThanOrEqual(2);
  });
});
