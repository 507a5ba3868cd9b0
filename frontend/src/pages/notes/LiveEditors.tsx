// The live editors of the notes page: the open note's, and those of the notes opened
// just before it, kept out of sight so that going back to one is immediate (opening a
// large note in the live editor takes seconds). A kept editor is used again only while
// it holds the text the note was just read with; each takes edits for its own note only.
import { useRef, useState } from "react";
import { keepOpened, type KeptNote, type LinkPlace } from "../../lib/notes";
import { painted } from "../../lib/paint";
import { preloadable } from "../../lib/preloadable";
import type { OpenNote } from "./useNotes";

// The editor's code is large: its chunk and the libraries under it took 150-300 ms to load
// in the window's engine, in one task, when the first note was opened. While the notes
// page waits for a click, they are loaded one after another, a frame apart, each in a task
// of its own; a note opened before that ends loads the rest at once.
const EDITOR_PARTS = [
  () => import("katex"),
  () => import("@codemirror/language"),
  () => import("@codemirror/language-data"),
  () => import("@milkdown/kit/core"),
  () => import("@milkdown/kit/preset/gfm"),
  () => import("@milkdown/crepe"),
];
// Once loaded, the first note opens without React's wait for a lazy component.
const { Component: LiveEditor, load: loadLiveEditor } = preloadable(() => import("./LiveEditor"));

/** Loads the live editor's code a part per frame, until it is all loaded or `stopped`. */
export async function preloadLiveEditor(stopped: () => boolean): Promise<void> {
  for (const part of [...EDITOR_PARTS, loadLiveEditor]) {
    await painted();
    if (stopped()) return;
    await part();
  }
}

/** Editors alive at once, the open one included: each large one holds much memory. */
export const KEPT_EDITORS = 3;

export function LiveEditors({ open, exists, zoom, edit, touch, linkLate, addCollector }: {
  /** The open note with its latest text. */
  open: OpenNote;
  exists: (id: string) => boolean;
  zoom: number;
  edit: (id: string, text: string) => boolean;
  touch: (id: string) => boolean;
  linkLate: (id: string, links: string, place: LinkPlace | null) => void;
  addCollector: (collect: () => void) => () => void;
}) {
  const [kept, setKept] = useState<KeptNote[]>([]);
  // The text each editor holds once it has taken edits, by its key.
  const edited = useRef(new Map<number, string>());
  const nextKey = useRef(0);
  // The first editor comes with the note's header (the page had no note open), and the
  // editor's code runs for the first time: together they held the first frame for
  // 75-180 ms, so the header is drawn first.
  const firstKey = useRef(nextKey.current);

  const holds = (k: KeptNote) => edited.current.get(k.key) ?? k.opened;
  const next = keepOpened(kept, open, holds, exists, KEPT_EDITORS, nextKey.current);
  if (next !== kept) {
    if (next.some((k) => k.key === nextKey.current)) nextKey.current += 1;
    for (const key of edited.current.keys()) if (!next.some((k) => k.key === key)) edited.current.delete(key);
    // Renders again at once with the new set, before anything is drawn.
    setKept(next);
  }

  // Ordered by age, so that a change of the open note moves no editor in the document
  // (moving one would lay its whole document out again).
  const shown = [...next].sort((a, b) => a.key - b.key);
  return (
    <>
      {shown.map((k) => (
        <LiveEditor
          key={k.key}
          initial={k.opened}
          zoom={zoom}
          hidden={k.key !== next[0].key}
          afterPaint={k.key === firstKey.current}
          onEdit={(text) => {
            if (!edit(k.id, text)) return false;
            edited.current.set(k.key, text);
            return true;
          }}
          onTouch={() => touch(k.id)}
          onLateLinks={(links, place) => linkLate(k.id, links, place)}
          addCollector={addCollector}
        />
      ))}
      {/* Always the last element, so that no editor ever is: the page's styles have
          `:last-child` rules, and the engine restyles the whole of an element that starts
          or stops being the last child: that took 0.7-0.9 s for a large note's editor
          each time another note's editor was added after it. */}
      <div hidden />
    </>
  );
}
