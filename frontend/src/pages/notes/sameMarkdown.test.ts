import { Schema, type Node } from "@milkdown/kit/prose/model";
import { describe, expect, test } from "vitest";
import { sameMarkdown } from "./sameMarkdown";

const schema = new Schema({
  nodes: {
    doc: { content: "block+" },
    paragraph: { group: "block", content: "text*" },
    item: { group: "block", content: "text*" },
    text: {},
  },
});

// Items in a row are one list; a list right after another needs a separator to stay two.
function serialize(doc: Node): string {
  const out: string[] = [];
  doc.forEach((block, _, i) => {
    const prev = i > 0 ? doc.child(i - 1) : null;
    if (block.type.name === "item") out.push(`${prev?.type.name === "item" ? "" : "\n"}- ${block.textContent}`);
    else if (block.textContent) out.push(`\n${block.textContent}\n`);
  });
  return out.join("\n");
}

const block = (spec: string) => {
  const [kind, text] = spec.split(":");
  return schema.node(kind === "i" ? "item" : "paragraph", null, text ? [schema.text(text)] : []);
};
const doc = (blocks: Node[]) => schema.node("doc", null, blocks);

describe("sameMarkdown", () => {
  const blocks = ["p:一", "i:a", "i:b", "p:", "i:c", "p:二", "p:三"].map(block);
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
    // The empty paragraph writes nothing, but without it the two lists become one.
    ["the empty paragraph between two lists removed", blocks.filter((_, i) => i !== 3), false],
    ["a list item turned into a paragraph", blocks.map((b, i) => (i === 2 ? block("p:b") : b)), false],
  ])("%s", (_, next, same) => {
    expect(sameMarkdown(opened, doc(next), serialize)).toBe(same);
    expect(sameMarkdown(opened, doc(next), serialize)).toBe(serialize(opened) === serialize(doc(next)));
  });
});
