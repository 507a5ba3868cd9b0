import { expect, test } from "vitest";
import { prepareMath } from "./mathPrepass";

test.each([
  ["display", "前\\[ a^2 + b^2 \\]后", "前\n$$\na^2 + b^2\n$$\n后"],
  ["inline", "热阻 \\( R_{th} \\) 很小", "热阻 $R_{th}$ 很小"],
  ["doubled backslashes", "\\\\[x\\\\]", "\n$$\nx\n$$\n"],
  ["escaped underscores", "\\(T\\_max\\_1\\)", "$T_max_1$"],
  ["multi-line display", "\\[\nQ = h A \\Delta T\n\\]", "\n$$\nQ = h A \\Delta T\n$$\n"],
  ["two inline formulas", "\\(a\\) 与 \\(b\\)", "$a$ 与 $b$"],
  ["plain brackets stay", "[链接](http://x) (括号)", "[链接](http://x) (括号)"],
  ["dollar math stays", "$x$ and $$y$$", "$x$ and $$y$$"],
])("%s", (_name, input, output) => {
  expect(prepareMath(input)).toBe(output);
});

// In code the delimiters are the code's own text, and stay as written.
test.each([
  ["fenced block", '```python\nre.compile(r"\\(\\d+\\)")\n```', null],
  ["tilde fence", "~~~\n\\[x\\]\n~~~", null],
  ["code span", '用 `r"\\(\\d+\\)"` 匹配', null],
  ["indented block", "说明：\n\n    \\(a\\)\n", null],
  ["unclosed fence while streaming", "```\nr\"\\(\\d+\\)\"", null],
  ["fence in a list item", "- 例：\n  ```\n  \\(x\\)\n  ```", null],
  ["span in a table cell", "| a |\n|---|\n| `\\(x\\)` |", null],
  ["math around code", "\\(a\\) 与 `\\(b\\)` 与 \\(c\\)", "$a$ 与 `\\(b\\)` 与 $c$"],
  ["display math before a block", "\\[x\\]\n```\n\\[y\\]\n```", "\n$$\nx\n$$\n\n```\n\\[y\\]\n```"],
  ["a formula does not reach into code", "\\( a `\\)` b", null],
])("%s", (_name, input, output) => {
  expect(prepareMath(input)).toBe(output ?? input);
});
