import { expect, test } from "vitest";
import { splitBlocks } from "./blocks";

test.each([
  ["paragraphs", "a\nb\n\nc", ["a\nb\n", "c"]],
  ["runs of blank lines", "a\n\n\n\nb", ["a\n", "b"]],
  ["a fence keeps its blank lines", "x\n\n```py\n1\n\n2\n```\n\ny", ["x\n", "```py\n1\n\n2\n```\n", "y"]],
  ["an unclosed fence runs to the end", "```\na\n\nb", ["```\na\n\nb"]],
  ["display math keeps its blank lines", "$$\na\n\nb\n$$\n\nc", ["$$\na\n\nb\n$$\n", "c"]],
  ["a trailing blank line", "a\n\n", ["a\n"]],
  ["empty", "", []],
])("%s", (_name, input, blocks) => {
  expect(splitBlocks(input)).toEqual(blocks);
});
