import type { Root } from "mdast";
import { fromMarkdown } from "mdast-util-from-markdown";
import { gfmFromMarkdown } from "mdast-util-gfm";
import { mathFromMarkdown } from "mdast-util-math";
import { gfm } from "micromark-extension-gfm";
import { math } from "micromark-extension-math";
import { Schema, type Node } from "@milkdown/kit/prose/model";
import { EditorState } from "@milkdown/kit/prose/state";
import { describe, expect, test } from "vitest";
import { pieceCuts, PieceMount, sameBlocks } from "./pieceMount";

// The blocks a Markdown text parses to, as the editor's parser reads it (GFM and math).
function blocks(markdown: string): unknown[] {
  const tree: Root = fromMarkdown(markdown, { extensions: [gfm(), math()], mdastExtensions: [gfmFromMarkdown(), mathFromMarkdown()] });
  return JSON.parse(JSON.stringify(tree.children, (key, value) => (key === "position" ? undefined : value)));
}

const pieces = (text: string) => {
  const cuts = [0, ...pieceCuts(text), text.length];
  return cuts.slice(1).map((end, i) => text.slice(cuts[i], end));
};

describe("pieceCuts", () => {
  test.each([
    ["headings after blank lines", "# a\n\ntext\n\n## b\n\n* x\n* y\n\n### c\n", ["# a\n\ntext\n\n", "## b\n\n* x\n* y\n\n", "### c\n"]],
    ["not before the first content", "\n\n# a\n\ntext\n", ["\n\n# a\n\ntext\n"]],
    ["not without a blank line before", "text\n# b\n", ["text\n# b\n"]],
    ["not at an indented heading or a heading-like word", "a\n\n # b\n\n#c\n", ["a\n\n # b\n\n#c\n"]],
    ["not inside a fenced block", "a\n\n```\n\n# in\n```\n\n# out\n", ["a\n\n```\n\n# in\n```\n\n", "# out\n"]],
    ["a fence closes only with its own kind, as long", "a\n\n~~~~\n```\n~~~\n\n# in\n~~~~\n\n# out\n", ["a\n\n~~~~\n```\n~~~\n\n# in\n~~~~\n\n", "# out\n"]],
    ["an indented closer closes nothing", "a\n\n```\n    ```\n\n# in\n```\n\n# out\n", ["a\n\n```\n    ```\n\n# in\n```\n\n", "# out\n"]],
    ["a fence in a list item", "* a\n\n  ```\n\n# after\n", ["* a\n\n  ```\n\n# after\n"]],
    ["lines ending in CR LF", "a\r\n\r\n# b\r\n", ["a\r\n\r\n", "# b\r\n"]],
    ["none with a link definition", "[x]\n\n# b\n\n[x]: http://a\n", ["[x]\n\n# b\n\n[x]: http://a\n"]],
    ["none with an HTML comment", "<!--\n\n# b\n-->\n", ["<!--\n\n# b\n-->\n"]],
    ["none with display math", "$$\n\n# b\n$$\n", ["$$\n\n# b\n$$\n"]],
  ])("%s", (_name, text, expected) => {
    expect(pieces(text)).toEqual(expected);
  });

  // Each piece alone parses to the blocks it parses to within the whole text.
  test.each([
    "# t\n\npara *a*\n\n## h\n\n* item\n\n  continued\n\n# next\n\n1. one\n2. two\n",
    "# t\n\n> quote\n> more\n\n# h\n\n| a | b |\n| - | - |\n| 1 |\n\n# c\n\n- [ ] task\n- [x] done\n",
    "intro\n\n```js\nlet a;\n\n# not a heading\n```\n\n# real\n\ntext\n===\n\n# last\n\n    indented code\n\n# end\n",
    "# a\n\n* one\n* two\n\n# b\n\n* three\n\n1) x\n\n# c\n\ntext with $x$ and `code`\n",
  ])("pieces parse alone as within the whole: %j", (text) => {
    expect(pieceCuts(text).length).toBeGreaterThan(1);
    expect(pieces(text).flatMap(blocks)).toEqual(blocks(text));
  });
});

// A stand-in for the editor: each line is a paragraph, written back one blank line apart.
const schema = new Schema({ nodes: { doc: { content: "block+" }, paragraph: { group: "block", content: "text*" }, text: {} } });
const parse = (markdown: string): Node =>
  schema.node(
    "doc",
    null,
    markdown.split("\n").filter((l) => l.trim()).map((l) => schema.node("paragraph", null, [schema.text(l)])),
  );
const write = (doc: Node) => `${doc.children.map((b) => b.textContent).join("\n\n")}\n`;

describe("PieceMount", () => {
  const text = "# a\n\none\n\n# b\n\ntwo\n\n# c\n\nthree\n\n";

  test("puts the note in a piece at a time; until then the note's text is the shown part and the rest as it stands", () => {
    const mount = new PieceMount(text, parse);
    let state = EditorState.create({ schema, doc: mount.first(1) });
    expect(write(state.doc)).toBe("# a\n\none\n");
    expect(mount.complete).toBe(false);
    expect(sameBlocks(mount.opened(state.doc), state.doc)).toBe(true);
    // An edit of the shown part: the rest follows it, ending as the editor ends a note.
    state = state.apply(state.tr.insertText("!", 4));
    expect(mount.noteText(write(state.doc))).toBe("# a!\n\none\n\n# b\n\ntwo\n\n# c\n\nthree\n");

    state = state.apply(mount.step(state, 1));
    expect(write(state.doc)).toBe("# a!\n\none\n\n# b\n\ntwo\n");
    expect(mount.noteText(write(state.doc))).toBe("# a!\n\none\n\n# b\n\ntwo\n\n# c\n\nthree\n");
    const tr = mount.step(state, 1);
    expect(tr.getMeta("addToHistory")).toBe(false);
    state = state.apply(tr);
    expect(mount.complete).toBe(true);
    expect(write(state.doc)).toBe("# a!\n\none\n\n# b\n\ntwo\n\n# c\n\nthree\n");
    expect(mount.noteText(write(state.doc))).toBe(write(state.doc));
    // The opened document is the whole note as parsed, its blocks those put in.
    expect(write(mount.opened(state.doc))).toBe("# a\n\none\n\n# b\n\ntwo\n\n# c\n\nthree\n");
    expect(mount.opened(state.doc).child(2)).toBe(state.doc.child(2));
  });

  // Each piece ends at the first cut at least its size on, whatever the sizes before it.
  test.each([[[1, 1, 1, 1, 1, 1]], [[5, 5, 5]], [[12, 1, 30]], [[1, 40, 2]], [[1000]]])("pieces of %j characters", (sizes) => {
    const note = "# a\n\none\n\n# b\n\ntwo\n\n## c\n\nthree\n\n# d\n\nfour four four\n\n# e\n\nfive\n\n# f\n\nsix\n\n";
    const cuts = pieceCuts(note);
    const mount = new PieceMount(note, parse);
    let state = EditorState.create({ schema, doc: mount.first(sizes[0]) });
    let end = 0;
    for (const size of sizes) {
      if (end > 0) state = state.apply(mount.step(state, size));
      end = cuts.find((cut) => cut > end && cut >= end + size) ?? note.length;
      expect(write(state.doc)).toBe(note.slice(0, end).replace(/\n+$/, "\n"));
      expect(mount.complete).toBe(end === note.length);
    }
  });

  test("with everything shown deleted, the note is the rest", () => {
    const mount = new PieceMount(text, parse);
    const doc = mount.first(1);
    let state = EditorState.create({ schema, doc });
    state = state.apply(state.tr.replaceWith(0, state.doc.content.size, schema.node("paragraph")));
    expect(mount.noteText(write(state.doc))).toBe("# b\n\ntwo\n\n# c\n\nthree\n");
  });
});
