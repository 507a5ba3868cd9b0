import { useEffect, useLayoutEffect, useRef, useState, type ClipboardEvent, type DragEvent } from "react";
import { imageFiles, imageMarkdown, type LinkPlace } from "../../lib/notes";
import { pastedImages, saveImages } from "./images";

/**
 * The note as plain Markdown; images pasted or dropped are saved and linked in place.
 * Images saved after the editor is gone go to `onLateLinks`, placed where the caret was left.
 */
export function SourceEditor({ initial, zoom, onEdit, onLateLinks }: {
  initial: string;
  zoom: number;
  onEdit: (text: string) => void;
  onLateLinks: (links: string, place: LinkPlace) => void;
}) {
  const [text, setText] = useState(initial);
  const area = useRef<HTMLTextAreaElement>(null);
  const caret = useRef<number | null>(null);
  // The text and selection the editor was left with, once it is gone.
  const left = useRef<{ value: string; start: number; end: number } | null>(null);

  // Taken in a layout effect's cleanup, which runs before the text area's ref is cleared.
  useLayoutEffect(() => {
    const el = area.current;
    return () => {
      if (el) left.current = { value: el.value, start: el.selectionStart, end: el.selectionEnd };
    };
  }, []);

  useEffect(() => {
    if (caret.current !== null && area.current) {
      area.current.setSelectionRange(caret.current, caret.current);
      caret.current = null;
    }
  }, [text]);

  const change = (next: string) => {
    setText(next);
    onEdit(next);
  };

  const insertImages = async (files: File[]) => {
    if (!area.current) return;
    const paths = await saveImages(files);
    if (!paths.length) return;
    const inserted = imageMarkdown(paths);
    const el = area.current;
    if (el) {
      // The selection as it is now: typing may have gone on while the images were saved.
      const { selectionStart, selectionEnd, value } = el;
      caret.current = selectionStart + inserted.length;
      change(value.slice(0, selectionStart) + inserted + value.slice(selectionEnd));
      return;
    }
    const at = left.current;
    if (!at) return;
    const placed = at.value.slice(0, at.start) + inserted + at.value.slice(at.end);
    // A second image saved later goes after this one, as it would in the editor.
    left.current = { value: placed, start: at.start + inserted.length, end: at.start + inserted.length };
    onLateLinks(inserted, { held: at.value, placed });
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const images = pastedImages(e.clipboardData);
    if (!images) return;
    e.preventDefault();
    void images.then(insertImages);
  };

  const onDrop = (e: DragEvent<HTMLTextAreaElement>) => {
    const files = imageFiles(e.dataTransfer.files);
    if (!files.length) return;
    e.preventDefault();
    void insertImages(files);
  };

  return (
    <textarea
      ref={area}
      data-testid="note-source"
      className="h-full w-full resize-none bg-transparent p-6 font-mono outline-none"
      style={{ fontSize: `${14 * zoom}px`, lineHeight: 1.7 }}
      spellCheck={false}
      placeholder="在此编写 Markdown，可粘贴或拖入图片。"
      value={text}
      onChange={(e) => change(e.target.value)}
      onPaste={onPaste}
      onDrop={onDrop}
      onDragOver={(e) => e.preventDefault()}
    />
  );
}
