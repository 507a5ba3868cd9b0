// Models often write LaTeX delimiters (\[ \] and \( \)); the renderer understands dollar
// signs, so they are rewritten first. Any number of backslashes before the bracket is
// accepted, since answers arrive with their backslashes escaped to varying depth.

function cleanFormula(formula: string): string {
  return formula.trim().replaceAll("\\_", "_");
}

export function prepareMath(markdown: string): string {
  return markdown
    .replace(/\\+\[([\s\S]*?)\\+\]/g, (_m, formula: string) => `\n$$\n${cleanFormula(formula)}\n$$\n`)
    .replace(/\\+\(([\s\S]*?)\\+\)/g, (_m, formula: string) => `$${cleanFormula(formula)}$`);
}
