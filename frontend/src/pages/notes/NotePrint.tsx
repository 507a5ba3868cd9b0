// The note's print copy, laid out at the end of the document while a PDF export runs.
// The style sheet hides it on screen and, in print, shows nothing else.
import { useEffect, useRef } from "react";
import { createPortal } from "react-dom";
import { MarkdownView } from "../../components/MarkdownView";
import { DiagramTheme } from "../../components/markdown/diagramTheme";
import { noteImageUrl } from "./images";

const nextFrame = () => new Promise<void>((r) => requestAnimationFrame(() => r()));

// The renderer has loaded (its fallback is the plain text) and no diagram is still drawing.
function rendered(root: HTMLElement): boolean {
  if (!root.querySelector(".markdown:not(.whitespace-pre-wrap)")) return false;
  return ![...root.querySelectorAll(".md-diagram")].some((d) => d.textContent === "正在渲染图表…");
}

// Every image has loaded or failed. Images load eagerly here: a lazy one in a hidden
// element would never start.
function imagesSettled(root: HTMLElement): Promise<void> {
  const images = [...root.querySelectorAll("img")];
  for (const img of images) img.loading = "eager";
  return Promise.all(
    images
      .filter((img) => !img.complete)
      .map(
        (img) =>
          new Promise<void>((r) => {
            img.addEventListener("load", () => r(), { once: true });
            img.addEventListener("error", () => r(), { once: true });
          }),
      ),
  )
    // Printing follows at once: the pictures must be decoded, not only fetched.
    .then(() => Promise.all(images.map((img) => img.decode().catch(() => {}))))
    .then(() => {});
}

export function NotePrint({ id, text, onReady }: { id: string; text: string; onReady: () => void }) {
  const root = useRef<HTMLDivElement>(null);
  const ready = useRef(onReady);
  ready.current = onReady;

  useEffect(() => {
    let live = true;
    void (async () => {
      await nextFrame();
      await nextFrame();
      while (live && root.current && !rendered(root.current)) await nextFrame();
      if (root.current) await imagesSettled(root.current);
      if (live) ready.current();
    })();
    return () => {
      live = false;
    };
  }, []);

  return createPortal(
    <div ref={root} className="note-print" data-testid="note-print">
      <h1>{id}</h1>
      <DiagramTheme.Provider value="light">
        <MarkdownView text={text} images={noteImageUrl} />
      </DiagramTheme.Provider>
    </div>,
    document.body,
  );
}
