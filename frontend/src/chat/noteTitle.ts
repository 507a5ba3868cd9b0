// The title of a note made from an answer: the first line of the question, then of the
// answer, that still has text once Markdown marks are removed.
const MARKS = /[#>*_`[\]]/g;
const MAX = 80;

export function noteTitle(question: string, answer: string): string {
  for (const line of `${question}\n${answer}`.split(/\r?\n/)) {
    const bare = line.replace(MARKS, "").trim();
    if (bare === "") continue;
    const chars = Array.from(bare);
    return chars.length > MAX ? `${chars.slice(0, MAX).join("").trimEnd()}…` : bare;
  }
  return "未命名";
}
