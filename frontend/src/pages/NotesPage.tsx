import { FilePlus2, FileDown, FolderOpen, Search } from "lucide-react";
import { Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { AlertDialog } from "../components/ui/alert-dialog";
import { Button } from "../components/ui/button";
import { cn } from "../components/ui/cn";
import { toast, toastFailure } from "../components/ui/toaster";
import { Tooltip } from "../components/ui/tooltip";
import { MarkdownView } from "../components/MarkdownView";
import { invoke } from "../ipc";
import { useStored } from "../lib/hooks";
import { zoomAfterWheel, zoomLabel, type LinkPlace } from "../lib/notes";
import { rejectionText } from "../lib/rejection";
import { KEYS, stored, type NoteMode } from "../lib/storage";
import { useShell } from "../shell/context";
import { noteImageUrl } from "./notes/images";
import { LiveEditors, preloadLiveEditor } from "./notes/LiveEditors";
import { NoteList } from "./notes/NoteList";
import { NotePrint } from "./notes/NotePrint";
import { SourceEditor } from "./notes/SourceEditor";
import { useNotes, type OpenNote } from "./notes/useNotes";
import "./notes/notes.css";
import { PageFrame } from "./PagePlaceholder";
import { TEXT_INPUT } from "../components/ui/input";

const MODES: { mode: NoteMode; label: string }[] = [
  { mode: "source", label: "源码" },
  { mode: "live", label: "实时" },
  { mode: "preview", label: "预览" },
];

export default function NotesPage() {
  const shell = useShell();
  const notes = useNotes();
  const mode = useStored(KEYS.noteMode, stored.noteMode);
  const zoom = useStored(KEYS.noteZoom, stored.noteZoom);
  const [search, setSearch] = useState("");
  const [title, setTitle] = useState("");
  const [deleting, setDeleting] = useState<string | null>(null);
  const [exporting, setExporting] = useState(false);
  const [printed, setPrinted] = useState<(() => void) | null>(null);
  const editorArea = useRef<HTMLDivElement>(null);
  const escaping = useRef(false);
  const shown = useRef<{ open: OpenNote | null; count: number }>({ open: null, count: 0 });
  const open = notes.open;

  // A note opened from elsewhere (the chat's add-to-note toast) is selected here.
  useEffect(() => {
    if (shell.noteToOpen !== null) void notes.select(shell.noteToOpen);
    // Only a new request of the shell loads a note.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shell.noteToOpen]);

  // Before the paint: a note is never shown under an empty title.
  useLayoutEffect(() => setTitle(open?.id ?? ""), [open?.id]);

  // The live editor's code loads once the list is shown, so that the first note opens
  // without it (a failure shows when a note is opened).
  const listed = notes.notes !== null;
  useEffect(() => {
    if (mode !== "live" || !listed) return;
    let stopped = false;
    preloadLiveEditor(() => stopped).catch(() => {});
    return () => void (stopped = true);
  }, [mode, listed]);

  // Ctrl + wheel zooms the note, not the web view.
  useEffect(() => {
    const el = editorArea.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      if (!e.ctrlKey) return;
      e.preventDefault();
      stored.setNoteZoom(zoomAfterWheel(stored.noteZoom(), e.deltaY));
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, [open !== null]);

  const commitTitle = async () => {
    if (escaping.current || !open) {
      escaping.current = false;
      setTitle(open?.id ?? "");
      return;
    }
    if (!(await notes.rename(open.id, title))) setTitle(open.id);
  };

  const exportPdf = async () => {
    if (!open || exporting) return;
    await notes.flush();
    // The print copy is laid out and its images have loaded (or failed) before printing.
    await new Promise<void>((resolve) => {
      setPrinted(() => resolve);
      setExporting(true);
    });
    try {
      const path = await invoke<string | null>("note_export_pdf", { title: open.id });
      if (typeof path === "string") toast.success("PDF 已导出", { description: path });
    } catch (e) {
      toastFailure("无法导出 PDF", e);
    } finally {
      setExporting(false);
      setPrinted(null);
    }
  };

  const openFolder = () => {
    invoke("notes_open_folder").catch((e) => toast.error(rejectionText(e)));
  };

  const text = notes.currentText();
  // Each note shown gets editors of its own: a note shown again with the text read anew
  // (changed on disk meanwhile) too.
  if (shown.current.open !== open) shown.current = { open, count: shown.current.count + 1 };
  const editorKey = `${open?.id}\u0000${mode}\u0000${shown.current.count}`;
  const ids = useMemo(() => new Set(notes.notes?.map((n) => n.id)), [notes.notes]);
  const exists = useCallback((id: string) => ids.has(id), [ids]);
  const edit = notes.edit;
  const editOpen = useCallback((t: string) => void (open && edit(open.id, t)), [open, edit]);
  const linkLate = notes.linkLate;
  const linkOpen = useCallback(
    (links: string, place: LinkPlace | null) => void (open && linkLate(open.id, links, place)),
    [open, linkLate],
  );

  return (
    <PageFrame
      title="笔记"
      bodyClassName="notes-page flex overflow-hidden"
      actions={
        <>
          <Tooltip label="在资源管理器中打开笔记文件夹">
            <Button size="sm" onClick={openFolder}>
              <FolderOpen size={14} />
              打开文件夹
            </Button>
          </Tooltip>
          <Button size="sm" variant="primary" onClick={() => void notes.create()}>
            <FilePlus2 size={14} />
            新建笔记
          </Button>
        </>
      }
    >
      <aside className="flex w-64 shrink-0 flex-col border-r border-border">
        <div className="relative p-2">
          <Search size={13} className="pointer-events-none absolute top-1/2 left-4 -translate-y-1/2 text-muted-fg" />
          <input
            className={`${TEXT_INPUT} w-full pr-2 pl-7`}
            placeholder="搜索笔记"
            aria-label="搜索笔记"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
        </div>
        <NoteList
          notes={notes.notes}
          search={search}
          selected={open?.id ?? null}
          onSelect={(id) => id !== open?.id && void notes.select(id)}
          onDelete={setDeleting}
        />
      </aside>
      <div className="flex min-w-0 flex-1 flex-col">
        {!open ? (
          <div className="flex flex-1 items-center justify-center text-sm text-muted-fg">选择一篇笔记，或新建笔记。</div>
        ) : (
          <>
            <div className="flex h-11 shrink-0 items-center gap-2 border-b border-border px-3">
              <input
                className="h-8 min-w-0 flex-1 rounded-md bg-transparent px-2 text-base font-semibold outline-none hover:bg-hover focus:bg-hover"
                aria-label="笔记标题"
                value={title}
                onChange={(e) => setTitle(e.target.value)}
                onBlur={() => void commitTitle()}
                onKeyDown={(e) => {
                  if (e.key === "Enter") e.currentTarget.blur();
                  else if (e.key === "Escape") {
                    escaping.current = true;
                    e.currentTarget.blur();
                  }
                }}
              />
              {zoom !== 1 && (
                <Tooltip label="Ctrl + 鼠标滚轮可缩放笔记，点击重置。">
                  <Button size="sm" variant="ghost" data-testid="note-zoom" onClick={() => stored.setNoteZoom(1)}>
                    {zoomLabel(zoom)}
                  </Button>
                </Tooltip>
              )}
              <div className="flex rounded-md border border-border p-0.5" role="tablist" aria-label="编辑模式">
                {MODES.map((m) => (
                  <button
                    key={m.mode}
                    type="button"
                    role="tab"
                    aria-selected={mode === m.mode}
                    className={cn("h-6 rounded px-2 text-xs", mode === m.mode ? "bg-accent text-accent-fg" : "hover:bg-hover")}
                    onClick={() => {
                      // The new mode's editor starts from every edit made so far.
                      notes.collect();
                      stored.setNoteMode(m.mode);
                    }}
                  >
                    {m.label}
                  </button>
                ))}
              </div>
              <Tooltip label="将此笔记导出为 PDF">
                <Button size="sm" disabled={exporting} onClick={() => void exportPdf()}>
                  <FileDown size={14} />
                  PDF
                </Button>
              </Tooltip>
            </div>
            <div ref={editorArea} className="relative min-h-0 flex-1 overflow-auto" data-testid="note-editor">
              {mode === "source" && <SourceEditor key={editorKey} initial={text} zoom={zoom} onEdit={editOpen} onLateLinks={linkOpen} />}
              {mode === "live" && (
                <Suspense fallback={null}>
                  <LiveEditors open={{ id: open.id, text }} exists={exists} zoom={zoom} edit={edit} touch={notes.touch} linkLate={linkLate} addCollector={notes.addCollector} />
                </Suspense>
              )}
              {mode === "preview" &&
                (text.trim() === "" ? (
                  <p className="p-6 text-sm text-muted-fg">此笔记为空。</p>
                ) : (
                  <div className="p-6" style={{ zoom }}>
                    <MarkdownView key={editorKey} text={text} images={noteImageUrl} copyCode />
                  </div>
                ))}
            </div>
          </>
        )}
      </div>
      {exporting && open && <NotePrint id={open.id} text={text} onReady={() => printed?.()} />}
      <AlertDialog
        open={deleting !== null}
        onOpenChange={(o) => !o && setDeleting(null)}
        title={`删除笔记“${deleting ?? ""}”？此操作无法撤销。`}
        action="删除"
        danger
        onAction={() => {
          if (deleting !== null) void notes.remove(deleting);
          setDeleting(null);
        }}
      />
    </PageFrame>
  );
}
