// Backslash math delimiters as the Markdown renderers expect them: \[...\] becomes a
// "$$" block and \(...\) inline "$...$". One or more backslashes before the bracket or
// parenthesis are accepted; the formula is trimmed and "\_" inside it becomes "_".

const DISPLAY = /\\+\[([\s\S]+?)\\+\]/g;
const INLINE = /\\+\(([\s\S]+?)\\+\)/g;

const formula = (text: string) => text.trim().replace(/\\_/g, "_");

export function convertMathDelimiters(markdown: string): string {
  return markdown
    .replace(DISPLAY, (_, body: string) => `\n$$\n${formula(body)}\n$$\n`)
    .replace(INLINE, (_, body: string) => `$${formula(body)}$`);
}

export function hasMathDelimiters(text: string): boolean {
  return /\\+\[[\s\S]+?\\+\]|\\+\([\s\S]+?\\+\)/.test(text);
}
