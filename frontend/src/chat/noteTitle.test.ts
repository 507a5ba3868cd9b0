import { expect, test } from "vitest";
import { noteTitle } from "./noteTitle";

const long = "散热".repeat(39) + " 设计要点"; // 78 + 5 characters

test.each([
  ["a heading in bold gives its bare text", "## **[散热器](x) 选型**", "答", "散热器(x) 选型"],
  ["empty question lines are skipped", "\n  \n> \n", "第一行\n第二行", "第一行"],
  ["marks-only lines are skipped", "***\n`__`", "# 结论", "结论"],
  ["the answer is used when the question is empty", "", "  总热耗 12 W  ", "总热耗 12 W"],
  ["nothing usable", "", "###\n", "未命名"],
  ["cut to 80 characters, trimmed, with an ellipsis", long, "", `${"散热".repeat(39)} 设…`],
  ["exactly 80 characters stay whole", "x".repeat(80), "", "x".repeat(80)],
  ["a blank at the cut is trimmed", `${"a".repeat(79)} bcd`, "", `${"a".repeat(79)}…`],
])("%s", (_name, question, answer, title) => {
  expect(noteTitle(question, answer)).toBe(title);
});
