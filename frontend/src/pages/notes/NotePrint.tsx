// The note's print copy, laid out at the end of the document while a PDF export runs.
// The style sheet hides it on screen and, in print, shows nothing else.
import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { Markdown } from "../shared/Markdown";
import { noteImageUrl } from "./images";

const nextFrame = () => new Promise<void>((r) => requestAnimationFrame(() => r()));

function imagesSettled(root: HTMLElement): Promise<void> {
  const waiting = [...root.querySelectorAll("img")].filter((img) => !img.complete);
  return Promise.all(
    waiting.map(
      (img) =>
        new Promise<void>((r) => {
          img.addEventListener("load", () => r(), { once: true });
          img.addEventListener("error", () => r(), { once: true });
        }),
    ),
  ).then(() => {});
}

export function NotePrint({ id, text, onReady }: { id: string; text: string; onReady: () => void }) {
  const root = useRef<HTMLDivElement>(null);
  const [drawn, setDrawn] = useState(false);
  const ready = useRef(onReady);
  ready.current = onReady;

  useEffect(() => {
    if (!drawn) return;
    let live = true;
    void (async () => {
      await nextFrame();
      await nextFrame();
      if (root.current) await imagesSettled(root.current);
      if (live) ready.current();
    })();
    return () => {
      live = false;
    };
  }, [drawn]);

  return createPortal(
    <div ref={root} className="note-print" data-testid="note-print">
      <h1>{id}</h1>
      <Markdown text={text} resolveImage={noteImageUrl} onSettled={() => setDrawn(true)} />
    </div>,
    document.body,
  );
}
