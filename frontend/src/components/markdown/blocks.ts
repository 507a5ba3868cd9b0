// A streaming answer is rendered as a row of blocks, split at blank lines outside code
// fences and display math, so that only the block still growing is parsed again as
// deltas arrive.
export function splitBlocks(markdown: string): string[] {
  const blocks: string[] = [];
  let start = 0;
  let fence: string | null = null;
  let math = false;
  let at = 0;
  while (at <= markdown.length) {
    const end = markdown.indexOf("\n", at);
    const lineEnd = end < 0 ? markdown.length : end;
    const line = markdown.slice(at, lineEnd).trim();
    const marker = /^(`{3,}|~{3,})/.exec(line)?.[1];
    if (fence) {
      if (marker && marker[0] === fence[0] && marker.length >= fence.length) fence = null;
    } else if (marker) {
      fence = marker;
    } else if (line === "$$") {
      math = !math;
    } else if (line === "" && !math) {
      if (at > start) blocks.push(markdown.slice(start, at));
      start = lineEnd + 1;
    }
    if (end < 0) break;
    at = end + 1;
  }
  if (start < markdown.length) blocks.push(markdown.slice(start));
  return blocks;
}
