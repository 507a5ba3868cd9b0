// A Mermaid diagram drawn from a fenced code block. The library loads on the first
// diagram and is set up again whenever the theme asked for differs from the last set-up.
import { useContext, useEffect, useState } from "react";
import { useTheme } from "../../lib/hooks";
import type { Theme } from "../../lib/theme";
import { DiagramTheme } from "./diagramTheme";

type Mermaid = typeof import("mermaid").default;

let library: Promise<Mermaid> | null = null;
let configuredFor: Theme | null = null;
// Diagram ids are unique for the page's lifetime.
let counter = 0;
// One drawing at a time: the library's set-up is global, and the print copy's diagrams
// (light) may be drawn while the window's (dark) are.
let drawing: Promise<unknown> = Promise.resolve();

async function mermaidFor(theme: Theme): Promise<Mermaid> {
  library ??= import("mermaid").then((m) => m.default);
  const mermaid = await library;
  if (configuredFor !== theme) {
    mermaid.initialize({ startOnLoad: false, securityLevel: "strict", theme: theme === "dark" ? "dark" : "default" });
    configuredFor = theme;
  }
  return mermaid;
}

export function renderMermaid(source: string, theme: Theme): Promise<string> {
  const drawn = drawing.then(() => draw(source, theme));
  drawing = drawn.catch(() => {});
  return drawn;
}

async function draw(source: string, theme: Theme): Promise<string> {
  if (source.trim() === "") throw new Error("Mermaid diagram is empty");
  const mermaid = await mermaidFor(theme);
  counter += 1;
  const id = `floefd-mermaid-${counter}`;
  try {
    const { svg } = await mermaid.render(id, source);
    return svg;
  } finally {
    // A failed drawing can leave its scratch element in the page.
    document.getElementById(`d${id}`)?.remove();
  }
}

type Drawn = { svg: string } | { error: string } | null;

export function MermaidDiagram({ source }: { source: string }) {
  const windowTheme = useTheme();
  const theme = useContext(DiagramTheme) ?? windowTheme;
  const [drawn, setDrawn] = useState<Drawn>(null);
  useEffect(() => {
    let live = true;
    setDrawn(null);
    renderMermaid(source, theme).then(
      (svg) => live && setDrawn({ svg }),
      (e: unknown) => live && setDrawn({ error: (e instanceof Error && e.message) || "无法渲染图表" }),
    );
    return () => {
      live = false;
    };
  }, [source, theme]);
  if (drawn === null) return <div className="md-diagram text-muted-fg">正在渲染图表…</div>;
  if ("error" in drawn) {
    return <div className="md-diagram-error rounded border border-danger/40 bg-danger/10 p-2 text-danger">{drawn.error}</div>;
  }
  // The library's strict level sanitises the drawing before it is returned.
  return <div className="md-diagram" role="img" aria-label="图表" dangerouslySetInnerHTML={{ __html: drawn.svg }} />;
}
