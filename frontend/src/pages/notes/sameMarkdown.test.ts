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

  test.each([
    ["prepared", true],
    ["nothing prepared", false],
  ])("an edit at the start and a paragraph added at the end write out only the blocks around them (%s)", (_, prepared) => {
    const many = Array.from({ length: 200 }, (_, i) => block(`p:段 ${i}`));
    const before = doc(many);
    const after = doc([block("p:段 0 改"), ...many.slice(1), block("p:")]);
    const written: number[] = [];
    const writer = new BlockMarkdown((d) => (written.push(d.childCount), serialize(d)));
    while (prepared && !writer.prepare(before, 100));
    written.length = 0;
    expect(sameMarkdown(before, after, writer)).toBe(false);
    expect(written.length).toBeLessThanOrEqual(4);
    expect(Math.max(...written)).toBeLessThanOrEqual(2);
  });

  test("random edits of random documents: the same answer as writing out both whole", () => {
    // A fixed sequence of pseudo-random numbers, so a failure can be replayed.
    let seed = 7;
    const random = (n: number) => ((seed = (seed * 48271) % 2147483647), seed % n);
    const kinds = ["p:一", "p:二", "p:", "l:a", "l:b"];
    const writer = new BlockMarkdown(serialize);
    for (let round = 0; round < 2000; round++) {
      const blocks = Array.from({ length: 1 + random(8) }, () => block(kinds[random(kinds.length)]));
      const next = [...blocks];
      for (let edits = 1 + random(2); edits > 0; edits--) {
        const at = random(next.length + 1);
        const kind = random(5);
        if (kind === 0) next.splice(at, 0, block(kinds[random(kinds.length)]));
        else if (kind === 1 && next.length > 1) next.splice(Math.min(at, next.length - 1), 1);
        else if (kind === 2 && at < next.length) next[at] = block(kinds[random(kinds.length)]);
        else if (kind === 3 && at < next.length) next[at] = next[at].copy(next[at].content);
        // The very same block twice.
        else if (at < next.length) next.splice(random(next.length + 1), 0, next[at]);
      }
      const [a, b] = [doc(blocks), doc(next)];
      expect(sameMarkdown(a, b, writer), `${serialize(a)} | ${serialize(b)}`).toBe(serialize(a) === serialize(b));
    }
  });
});
