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
