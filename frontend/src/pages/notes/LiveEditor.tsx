// The WYSIWYG Markdown editor of the notes page (Milkdown's Crepe). It loads with its
// page chunk only. The editor writes Markdown in its own form, so the form it gives the
// opened note is the baseline: only Markdown that differs from it is an edit, and an
// opened note that the user does not change is never written back.
import "@milkdown/crepe/theme/common/style.css";
import "@milkdown/crepe/theme/frame.css";
import { LanguageDescription, LanguageSupport, StreamLanguage } from "@codemirror/language";
import { languages } from "@codemirror/language-data";
import { Crepe } from "@milkdown/crepe";
import { insert } from "@milkdown/kit/utils";
import { useEffect, useRef } from "react";
import { useTheme } from "../../lib/hooks";
import { imageFiles } from "../../lib/notes";
import type { Theme } from "../../lib/theme";
import { prepareMath } from "../../components/markdown/mathPrepass";
import { renderMermaid } from "../../components/markdown/MermaidDiagram";
import { noteImageUrl, saveImage } from "./images";

const PLACEHOLDER = "开始书写，或输入 / 插入标题、表格、代码、Mermaid 和图片";

// Mermaid has no grammar among CodeMirror's languages; it is plain text to edit.
const MERMAID = LanguageDescription.of({
  name: "Mermaid",
  alias: ["mermaid"],
  load: async () => new LanguageSupport(StreamLanguage.define({ token: (s) => (s.skipToEnd(), null) })),
});

async function upload(file: File): Promise<string> {
  const path = await saveImage(file);
  if (path === null) throw new Error("image not saved");
  return encodeURI(path);
}

function diagramPreview(source: string, theme: Theme, apply: (value: HTMLElement) => void): void {
  const box = document.createElement("div");
  box.className = "note-diagram";
  box.title = "点击编辑图表源码";
  // A click on the drawing opens the block's source.
  box.addEventListener("click", () => {
    box.closest(".milkdown-code-block")?.querySelector<HTMLButtonElement>(".preview-toggle-button")?.click();
  });
  renderMermaid(source, theme).then(
    (svg) => {
      box.innerHTML = svg;
      apply(box);
    },
    () => {
      box.textContent = "Could not render diagram";
      box.classList.add("note-diagram-error");
      apply(box);
    },
  );
}

export default function LiveEditor({ initial, zoom, onEdit }: { initial: string; zoom: number; onEdit: (text: string) => void }) {
  const host = useRef<HTMLDivElement>(null);
  const theme = useTheme();
  const themeRef = useRef(theme);
  themeRef.current = theme;
  const editRef = useRef(onEdit);
  editRef.current = onEdit;

  useEffect(() => {
    const root = host.current;
    if (!root) return;
    let alive = true;
    let baseline: string | null = null;
    let reported: string | null = null;
    const crepe = new Crepe({
      root,
      defaultValue: prepareMath(initial),
      featureConfigs: {
        [Crepe.Feature.Placeholder]: { text: PLACEHOLDER, mode: "doc" },
        [Crepe.Feature.CodeMirror]: {
          languages: [...languages, MERMAID],
          previewOnlyByDefault: true,
          previewLabel: "预览",
          renderPreview: (language, content, apply) => {
            if (language.toLowerCase() !== "mermaid") return null;
            diagramPreview(content, themeRef.current, apply);
            return undefined;
          },
        },
        [Crepe.Feature.ImageBlock]: {
          onUpload: upload,
          blockOnUpload: upload,
          inlineOnUpload: upload,
          proxyDomURL: noteImageUrl,
        },
      },
    });
    crepe.on((listener) => {
      listener.markdownUpdated((_, markdown) => {
        // The editor also reports when it re-renders without a change (a diagram drawn,
        // a block laid out): only a different Markdown is an edit.
        if (!alive || baseline === null || markdown === reported) return;
        reported = markdown;
        // Back to the opened form is back to the opened text.
        editRef.current(markdown === baseline ? initial : markdown);
      });
    });
    // Pasted images are uploaded like dropped ones; pasted text with backslash math is
    // converted before it goes in.
    const onPaste = (e: ClipboardEvent) => {
      const data = e.clipboardData;
      if (!data) return;
      const files = imageFiles(data.files);
      if (files.length) {
        e.preventDefault();
        e.stopPropagation();
        void Promise.all(files.map((f) => upload(f).catch(() => null))).then((paths) => {
          const markdown = paths.filter((p): p is string => p !== null).map((p) => `![](${p})`).join("\n\n");
          if (alive && markdown) crepe.editor.action(insert(markdown));
        });
        return;
      }
      const text = data.getData("text/plain");
      const converted = text && prepareMath(text);
      if (converted && converted !== text) {
        e.preventDefault();
        e.stopPropagation();
        crepe.editor.action(insert(converted));
      }
    };
    root.addEventListener("paste", onPaste, true);
    void crepe.create().then(() => {
      if (!alive) return;
      baseline = crepe.getMarkdown();
      reported = baseline;
    });
    return () => {
      alive = false;
      root.removeEventListener("paste", onPaste, true);
      void crepe.destroy();
    };
    // One editor per opened note: the page keys this component by the note.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return (
    <div
      ref={host}
      data-testid="note-live"
      className="note-live h-full"
      style={{ ["--crepe-base-font-size" as string]: `${16 * zoom}px` }}
    />
  );
}
