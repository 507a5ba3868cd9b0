// Mermaid diagrams for the note editor and the Markdown views. The library loads on the
// first diagram and is set up again only when the theme changes.
import type { Theme } from "./theme";

let setUpFor: Theme | null = null;
let counter = 0;

export async function renderDiagram(source: string, theme: Theme): Promise<string> {
  if (!source.trim()) throw new Error("Mermaid diagram is empty");
  const mermaid = (await import("mermaid")).default;
  if (setUpFor !== theme) {
    mermaid.initialize({ startOnLoad: false, securityLevel: "strict", theme: theme === "dark" ? "dark" : "default" });
    setUpFor = theme;
  }
  counter += 1;
  const { svg } = await mermaid.render(`floefd-mermaid-${counter}`, source);
  return svg;
}
