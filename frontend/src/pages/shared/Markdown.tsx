// Rendered Markdown for the notes preview, the note's print copy and the help page:
// GitHub-flavoured Markdown, sanitised, with image addresses resolved by the caller and
// Mermaid blocks drawn as diagrams.
import DOMPurify from "dompurify";
import { Marked, type Tokens } from "marked";
import { useEffect, useMemo, useRef } from "react";
import { renderDiagram } from "../../lib/diagram";
import { useTheme } from "../../lib/hooks";
import { convertMathDelimiters } from "../../lib/math";
import "./markdown.css";

export interface MarkdownProps {
  text: string;
  /** The address an image is loaded from, given its address in the text. */
  resolveImage?: (src: string) => string;
  className?: string;
  style?: React.CSSProperties;
  /** Called once every diagram of this text is drawn or has failed. */
  onSettled?: () => void;
}

const escapeHtml = (s: string) =>
  s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

function toHtml(text: string, resolveImage: (src: string) => string): string {
  const marked = new Marked({ gfm: true });
  marked.use({
    renderer: {
      image({ href, title, text: alt }: Tokens.Image) {
        const t = title ? ` title="${escapeHtml(title)}"` : "";
        return `<img src="${escapeHtml(resolveImage(href))}" alt="${escapeHtml(alt)}"${t}>`;
      },
      code({ text: code, lang }: Tokens.Code) {
        if ((lang ?? "").trim().toLowerCase() === "mermaid") {
          return `<div class="md-diagram" data-source="${escapeHtml(code)}">正在渲染图表…</div>`;
        }
        return `<pre><code class="language-${escapeHtml(lang ?? "")}">${escapeHtml(code)}</code></pre>`;
      },
    },
  });
  const html = marked.parse(convertMathDelimiters(text), { async: false }) as string;
  return DOMPurify.sanitize(html, { ADD_ATTR: ["data-source", "target"] });
}

export function Markdown({ text, resolveImage = (s) => s, className, style, onSettled }: MarkdownProps) {
  const theme = useTheme();
  const root = useRef<HTMLDivElement>(null);
  const html = useMemo(() => toHtml(text, resolveImage), [text, resolveImage]);
  const settled = useRef(onSettled);
  settled.current = onSettled;

  useEffect(() => {
    const el = root.current;
    if (!el) return;
    let live = true;
    for (const a of el.querySelectorAll("a[href]")) {
      a.setAttribute("target", "_blank");
      a.setAttribute("rel", "noreferrer");
    }
    const blocks = [...el.querySelectorAll<HTMLElement>(".md-diagram")];
    void Promise.all(
      blocks.map(async (block) => {
        try {
          const svg = await renderDiagram(block.dataset.source ?? "", theme);
          if (!live) return;
          block.innerHTML = DOMPurify.sanitize(svg, { USE_PROFILES: { svg: true, svgFilters: true, html: true } });
          block.setAttribute("aria-label", "图表");
        } catch (e) {
          if (!live) return;
          block.className = "md-diagram md-diagram-error";
          block.textContent = e instanceof Error && e.message ? e.message : "无法渲染图表";
        }
      }),
    ).then(() => live && settled.current?.());
    return () => {
      live = false;
    };
  }, [html, theme]);

  return (
    <div
      ref={root}
      className={`markdown-body ${className ?? ""}`}
      style={style}
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
}
