// Models often write LaTeX delimiters (\[ \] and \( \)); the renderer understands dollar
// signs, so they are rewritten first. Any number of backslashes before the bracket is
// accepted, since answers arrive with their backslashes escaped to varying depth. Code
// blocks and code spans are left as written: there the backslashes are the code's own.
import type { Nodes } from "mdast";
import { fromMarkdown } from "mdast-util-from-markdown";

const DELIMITER = /\\[[(]/;
// Anything that can open a code block or a code span.
const MAY_HOLD_CODE = /[`~]|^(?: {4}|\t)/m;

function cleanFormula(formula: string): string {
  return formula.trim().replaceAll("\\_", "_");
}

function rewrite(prose: string): string {
  return prose
    .replace(/\\+\[([\s\S]*?)\\+\]/g, (_m, formula: string) => `\n$$\n${cleanFormula(formula)}\n$$\n`)
    .replace(/\\+\(([\s\S]*?)\\+\)/g, (_m, formula: string) => `$${cleanFormula(formula)}$`);
}

/** Where the code blocks and code spans lie, as [start, end) offsets in order. */
function codeRanges(markdown: string): [number, number][] {
  const ranges: [number, number][] = [];
  const walk = (node: Nodes) => {
    if (node.type === "code" || node.type === "inlineCode") {
      const start = node.position?.start.offset;
      const end = node.position?.end.offset;
      if (start !== undefined && end !== undefined) ranges.push([start, end]);
    } else if ("children" in node) {
      node.children.forEach(walk);
    }
  };
  walk(fromMarkdown(markdown));
  return ranges;
}

export function prepareMath(markdown: string): string {
  if (!DELIMITER.test(markdown)) return markdown;
  if (!MAY_HOLD_CODE.test(markdown)) return rewrite(markdown);
  let out = "";
  let at = 0;
  for (const [start, end] of codeRanges(markdown)) {
    out += rewrite(markdown.slice(at, start)) + markdown.slice(start, end);
    at = end;
  }
  return out + rewrite(markdown.slice(at));
}
