// The notes page's list, the open note and its one pending save. Every path that leaves
// the open note (another note, a new note, a rename, an export, leaving the page) flushes
// the pending save first, so a write always reaches the back end before what follows.
// Editors that report their edits late (the live editor writes a large note out as
// Markdown only when the text is needed) say that they hold an edit (`touch`), which
// schedules the autosave like an edit, and hand the text over through a collector, which
// every flush calls first.
// A note opened again is shown at once with the text it was left with (its kept editor
// then shows without a wait); the read that follows only replaces it when the file was
// changed meanwhile and nothing was typed since.
// An image saved after its editor was left (another note opened, the page left) has its
// link put into its note here (`linkLate`), after the writes before it.
import { useCallback, useEffect, useRef, useState } from "react";
import { toastFailure } from "../../components/ui/toaster";
import { invoke } from "../../ipc";
import { useMounted } from "../../lib/hooks";
import { replaceEntry, sortNewestFirst, withImageLinks, type LinkPlace, type NoteEntry } from "../../lib/notes";

export const AUTOSAVE_MS = 600;
/** Notes whose text is remembered when left, to show them at once when opened again. */
export const REMEMBERED_NOTES = 3;

export interface OpenNote {
  id: string;
  /** The text the editor opened with; edits go to `edit`. */
  text: string;
}

interface PendingSave {
  id: string;
  text: string;
}

export function useNotes() {
  const mounted = useMounted();
  const [notes, setNotes] = useState<NoteEntry[] | null>(null);
  const [open, setOpen] = useState<OpenNote | null>(null);
  const pending = useRef<PendingSave | null>(null);
  // The autosave, AUTOSAVE_MS after the last edit (reported or held back).
  const timer = useRef<number | undefined>(undefined);
  // The latest text of the open note, also for the editor a mode switch makes.
  const latest = useRef<{ id: string; text: string } | null>(null);
  // The note a selection asked for last: a slower read of an earlier choice is dropped.
  const wanted = useRef<string | null>(null);
  // Notes being deleted or deleted: a late edit must not write them back.
  const deleted = useRef(new Set<string>());
  const collectors = useRef(new Set<() => void>());
  // The writes sent so far, one after another: a flush also waits for one still on its way
  // (an autosave), so neither a later write nor what follows the flush can overtake it.
  const saving = useRef<Promise<void>>(Promise.resolve());
  // The texts of the notes left last (saved by the flush that left them), newest last.
  const left = useRef(new Map<string, string>());

  /** Has every editor report the edits it holds back, now. */
  const collect = useCallback(() => collectors.current.forEach((c) => c()), []);

  /** Registers an editor's collector; answers its removal. */
  const addCollector = useCallback((collector: () => void) => {
    collectors.current.add(collector);
    return () => void collectors.current.delete(collector);
  }, []);

  const write = useCallback(
    async (save: PendingSave) => {
      try {
        const entry = await invoke<NoteEntry>("note_write", { id: save.id, content: save.text });
        if (mounted.current) setNotes((list) => list && replaceEntry(list, entry));
      } catch (e) {
        toastFailure("无法保存笔记", e);
      }
    },
    [mounted],
  );

  const flush = useCallback(async () => {
    collect();
    window.clearTimeout(timer.current);
    const save = pending.current;
    pending.current = null;
    if (save) saving.current = saving.current.then(() => write(save));
    await saving.current;
  }, [collect, write]);

  /**
   * Flushes before the open note is left, again while an edit came in as it waited (an
   * image's link put in when its save answered): the note takes every edit made before.
   */
  const flushToLeave = useCallback(async () => {
    do {
      await flush();
      collect();
    } while (pending.current !== null);
  }, [collect, flush]);

  useEffect(() => {
    invoke<NoteEntry[]>("notes_list").then(
      (list) => mounted.current && setNotes(Array.isArray(list) ? list : []),
      (e) => {
        if (!mounted.current) return;
        setNotes([]);
        toastFailure("无法读取笔记文件夹", e);
      },
    );
    return () => void flush();
  }, [mounted, flush]);

  const takesEdits = useCallback((id: string) => latest.current?.id === id && !deleted.current.has(id), []);

  const schedule = useCallback(() => {
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => void flush(), AUTOSAVE_MS);
  }, [flush]);

  /**
   * An edit of the note `id`; only the open note takes edits (an editor kept out of sight
   * has nothing to say). False when the edit was not taken.
   */
  const edit = useCallback(
    (id: string, text: string): boolean => {
      if (!takesEdits(id)) return false;
      latest.current = { id, text };
      pending.current = { id, text };
      schedule();
      return true;
    },
    [schedule, takesEdits],
  );

  /**
   * An editor holds an edit of the note `id` that it reports when collected: the
   * autosave starts again. False when the note takes no edits.
   */
  const touch = useCallback(
    (id: string): boolean => {
      if (!takesEdits(id)) return false;
      schedule();
      return true;
    },
    [schedule, takesEdits],
  );

  const show = useCallback((note: OpenNote | null) => {
    const leaving = latest.current;
    if (leaving && leaving.id !== note?.id && !deleted.current.has(leaving.id)) {
      left.current.delete(leaving.id);
      left.current.set(leaving.id, leaving.text);
      for (const id of left.current.keys()) if (left.current.size > REMEMBERED_NOTES) left.current.delete(id);
    }
    if (note) deleted.current.delete(note.id);
    wanted.current = note?.id ?? null;
    latest.current = note && { ...note };
    setOpen(note);
  }, []);

  const select = useCallback(
    async (id: string | null) => {
      await flushToLeave();
      wanted.current = id;
      if (id === null) {
        show(null);
        return;
      }
      const remembered = left.current.get(id);
      if (remembered !== undefined) show({ id, text: remembered });
      try {
        const text = await invoke<string>("note_read", { id });
        if (!mounted.current || wanted.current !== id) return;
        if (remembered === undefined) {
          show({ id, text });
          return;
        }
        // Typed since it was shown (edits held back included): the edits stand, as they
        // would over any later change of the file.
        collect();
        if (text !== remembered && latest.current?.id === id && latest.current.text === remembered) show({ id, text });
      } catch (e) {
        toastFailure("无法打开笔记", e);
        if (mounted.current && wanted.current === id) show(null);
      }
    },
    [collect, flushToLeave, mounted, show],
  );

  const create = useCallback(async () => {
    await flushToLeave();
    try {
      const entry = await invoke<NoteEntry>("note_create", { title: "未命名", content: "" });
      if (!mounted.current) return;
      setNotes((list) => sortNewestFirst([entry, ...(list ?? [])]));
      show({ id: entry.id, text: "" });
    } catch (e) {
      toastFailure("无法新建笔记", e);
    }
  }, [flushToLeave, mounted, show]);

  /** False when nothing was renamed (the caller restores the title field). */
  const rename = useCallback(
    async (id: string, title: string): Promise<boolean> => {
      const trimmed = title.trim();
      if (!trimmed || trimmed === id) return false;
      await flush();
      try {
        const entry = await invoke<NoteEntry>("note_rename", { id, title: trimmed });
        if (!mounted.current) return true;
        setNotes((list) => [entry, ...(list ?? []).filter((n) => n.id !== id && n.id !== entry.id)]);
        const text = latest.current?.id === id ? latest.current.text : "";
        show({ id: entry.id, text });
        left.current.delete(id);
        return true;
      } catch (e) {
        toastFailure("无法重命名笔记", e);
        return false;
      }
    },
    [flush, mounted, show],
  );

  const remove = useCallback(
    async (id: string) => {
      // A pending save of this note, or an edit reported later, would bring it back.
      deleted.current.add(id);
      left.current.delete(id);
      if (latest.current?.id === id) window.clearTimeout(timer.current);
      if (pending.current?.id === id) pending.current = null;
      // A save of it already on its way would land after the delete and write it back.
      await saving.current;
      try {
        await invoke("note_delete", { id });
        if (!mounted.current) return;
        setNotes((list) => list && list.filter((n) => n.id !== id));
        if (latest.current?.id === id) show(null);
      } catch (e) {
        deleted.current.delete(id);
        toastFailure("无法删除笔记", e);
      }
    },
    [mounted, show],
  );

  /**
   * Puts the image links `links`, saved after the editor of the note `id` was left, into
   * that note (see withImageLinks) and saves it; also once the page is gone. A note open
   * again shows them at once; a note deleted here meanwhile takes nothing.
   */
  const linkLate = useCallback(
    (id: string, links: string, place: LinkPlace | null) => {
      // Into the note open again: its editor's held-back edits first, so that the editor
      // made now is not overwritten by them; this write then holds every edit so far.
      const intoOpen = async () => {
        if (!mounted.current || latest.current?.id !== id) return false;
        collect();
        const text = withImageLinks(latest.current.text, links, place);
        show({ id, text });
        if (pending.current?.id === id) pending.current = null;
        await write({ id, text });
        return true;
      };
      const link = async () => {
        if (deleted.current.has(id) || (await intoOpen())) return;
        let stored: string;
        try {
          stored = await invoke<string>("note_read", { id });
        } catch (e) {
          toastFailure("无法保存笔记", e);
          return;
        }
        if (deleted.current.has(id) || (await intoOpen())) return;
        const text = withImageLinks(stored, links, place);
        if (left.current.has(id)) left.current.set(id, text);
        await write({ id, text });
      };
      // After the writes before it, and before any read that follows (a select flushes first).
      saving.current = saving.current.then(link);
    },
    [collect, mounted, show, write],
  );

  /** The open note's current text (edits included). */
  const currentText = useCallback(() => latest.current?.text ?? "", []);

  return { notes, open, flush, collect, addCollector, edit, touch, linkLate, select, create, rename, remove, currentText };
}
