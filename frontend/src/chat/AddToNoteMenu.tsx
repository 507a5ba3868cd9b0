// The add-to-note menu of a finished answer: the selected part of the answer (or all of
// it) goes into a new note or is appended to an existing one, summarised first on request.
import * as Menu from "@radix-ui/react-dropdown-menu";
import { Check, ChevronRight, NotebookPen } from "lucide-react";
import { useRef, useState, type RefObject } from "react";
import { Button } from "../components/ui/button";
import { toast, toastFailure } from "../components/ui/toaster";
import { Tooltip } from "../components/ui/tooltip";
import { invoke } from "../ipc";
import { useMounted, useStored } from "../lib/hooks";
import { KEYS, stored } from "../lib/storage";
import { noteTitle } from "./noteTitle";

interface NoteEntry {
  id: string;
  modified: number;
  excerpt: string;
}

const RECENT = 5;

/** The selected text when the selection begins inside `root` and has text; else null. */
export function selectionInside(root: HTMLElement | null): string | null {
  const selection = window.getSelection();
  if (!root || !selection || selection.rangeCount === 0 || selection.isCollapsed) return null;
  const start = selection.getRangeAt(0).startContainer;
  if (!root.contains(start)) return null;
  const text = selection.toString();
  return text.trim() === "" ? null : text;
}

export function AddToNoteMenu({ answer, question, answerRef, onOpenNote }: {
  answer: string;
  question: string;
  answerRef: RefObject<HTMLElement | null>;
  onOpenNote: (id: string) => void;
}) {
  const mounted = useMounted();
  const summarize = useStored(KEYS.noteSummarize, stored.noteSummarize);
  const [notes, setNotes] = useState<NoteEntry[]>([]);
  const selected = useRef<string | null>(null);
  const [hasSelection, setHasSelection] = useState(false);

  const onOpenChange = (open: boolean) => {
    if (!open) return;
    invoke<NoteEntry[]>("notes_list").then(
      (list) => mounted.current && setNotes(Array.isArray(list) ? list : []),
      () => mounted.current && setNotes([]),
    );
  };

  // Taken when the button is pressed, before the press can move the selection.
  const capture = () => {
    selected.current = selectionInside(answerRef.current);
    setHasSelection(selected.current !== null);
  };

  const addTo = async (target: NoteEntry | null) => {
    let content = selected.current ?? answer;
    try {
      if (summarize) {
        const loading = toast.loading("正在总结回答…");
        try {
          content = await invoke<string>("note_summarize", { text: content });
        } finally {
          toast.dismiss(loading);
        }
      }
      const title = noteTitle(question, answer);
      const entry = target
        ? await invoke<NoteEntry>("note_append", { id: target.id, content: `## ${title}\n\n${content}` })
        : await invoke<NoteEntry>("note_create", { title, content });
      toast.success(`已添加到“${entry.id}”`, { action: { label: "打开", onClick: () => onOpenNote(entry.id) } });
    } catch (e) {
      toastFailure("无法添加到笔记", e);
    }
  };

  const item = "flex h-7 cursor-default items-center gap-2 rounded px-2 text-sm outline-none data-[highlighted]:bg-hover";
  const content = "z-50 min-w-52 max-w-80 rounded-md border border-border bg-bg p-1 shadow-lg";
  const noteItem = (n: NoteEntry) => (
    <Menu.Item key={n.id} className={item} onSelect={() => void addTo(n)} data-testid="note-target">
      <span className="truncate">{n.id}</span>
    </Menu.Item>
  );
  return (
    <Menu.Root onOpenChange={onOpenChange}>
      <Tooltip label="添加到笔记">
        <Menu.Trigger asChild onPointerDown={capture} onKeyDown={capture}>
          <Button variant="ghost" size="icon" aria-label="添加到笔记">
            <NotebookPen size={14} />
          </Button>
        </Menu.Trigger>
      </Tooltip>
      <Menu.Portal>
        <Menu.Content className={content} align="start" sideOffset={4}>
          <Menu.Label className="px-2 py-1 text-xs text-muted-fg">{hasSelection ? "将所选文本添加到" : "将此回答添加到"}</Menu.Label>
          <Menu.Item className={item} onSelect={() => void addTo(null)}>新建笔记</Menu.Item>
          {notes.length > 0 && (
            <>
              <Menu.Separator className="my-1 h-px bg-border" />
              <Menu.Label className="px-2 py-1 text-xs text-muted-fg">最近的笔记</Menu.Label>
              {notes.slice(0, RECENT).map(noteItem)}
            </>
          )}
          {notes.length > RECENT && (
            <Menu.Sub>
              <Menu.SubTrigger className={item}>
                更多笔记
                <ChevronRight size={14} className="ml-auto" />
              </Menu.SubTrigger>
              <Menu.Portal>
                <Menu.SubContent className={`${content} max-h-80 overflow-auto`}>{notes.slice(RECENT).map(noteItem)}</Menu.SubContent>
              </Menu.Portal>
            </Menu.Sub>
          )}
          <Menu.Separator className="my-1 h-px bg-border" />
          <Menu.CheckboxItem
            className={item}
            checked={summarize}
            onCheckedChange={(on) => stored.setNoteSummarize(on === true)}
            onSelect={(e) => e.preventDefault()}
          >
            <span className="flex w-4 justify-center">
              <Menu.ItemIndicator>
                <Check size={14} />
              </Menu.ItemIndicator>
            </span>
            先用 AI 总结
          </Menu.CheckboxItem>
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}
