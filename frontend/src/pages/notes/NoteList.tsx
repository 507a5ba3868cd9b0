// The notes page's list. Only the entries in sight (and a few beyond) are in the
// document: a folder of thousands of notes would otherwise take seconds to lay out.
import { useVirtualizer } from "@tanstack/react-virtual";
import { Trash2 } from "lucide-react";
import { useMemo, useRef } from "react";
import { Button } from "../../components/ui/button";
import { cn } from "../../components/ui/cn";
import { filterNotes, noteDetail, type NoteEntry } from "../../lib/notes";

// An entry is two lines of text; the first guess before it is measured.
const ENTRY_HEIGHT = 48;
const GAP = 2;
const PADDING = 6;

export function NoteList({ notes, search, selected, onSelect, onDelete }: {
  notes: NoteEntry[] | null;
  search: string;
  selected: string | null;
  onSelect: (id: string) => void;
  onDelete: (id: string) => void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const shown = useMemo(() => (notes ? filterNotes(notes, search) : []), [notes, search]);
  const now = useMemo(() => new Date(), [notes]);
  const rows = useVirtualizer({
    count: shown.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ENTRY_HEIGHT,
    getItemKey: (index) => shown[index].id,
    gap: GAP,
    paddingStart: PADDING,
    paddingEnd: PADDING,
    overscan: 8,
  });

  let body;
  if (notes === null) body = null;
  else if (notes.length === 0) body = <p className="p-3 text-xs text-muted-fg">暂无笔记。可新建一篇，或从对话中添加回答。</p>;
  else if (shown.length === 0) body = <p className="p-3 text-xs text-muted-fg">没有匹配的笔记。</p>;
  else {
    body = (
      <ul className="relative" style={{ height: rows.getTotalSize() }} data-testid="note-list">
        {rows.getVirtualItems().map((row) => {
          const n = shown[row.index];
          return (
            <li
              key={row.key}
              ref={rows.measureElement}
              data-index={row.index}
              // The whole list's size and this entry's place, for assistive technology:
              // the document holds only the entries in sight.
              aria-setsize={shown.length}
              aria-posinset={row.index + 1}
              className="group absolute right-1.5 left-1.5"
              style={{ top: row.start }}
            >
              <button
                type="button"
                data-note={n.id}
                aria-current={n.id === selected ? "true" : undefined}
                className={cn(
                  "flex w-full flex-col items-start rounded-md px-2.5 py-1.5 pr-8 text-left hover:bg-hover",
                  n.id === selected && "bg-hover",
                )}
                onClick={() => onSelect(n.id)}
              >
                <span className="w-full truncate text-sm">{n.id}</span>
                <span className="w-full truncate text-xs text-muted-fg">{noteDetail(n, now)}</span>
              </button>
              {/* A plain title: a tooltip component per entry costs too much in a long list. */}
              <Button
                size="icon"
                variant="ghost"
                aria-label="删除笔记"
                title="删除笔记"
                className="absolute top-1.5 right-1 opacity-0 group-hover:opacity-100 focus-visible:opacity-100"
                onClick={() => onDelete(n.id)}
              >
                <Trash2 size={13} />
              </Button>
            </li>
          );
        })}
      </ul>
    );
  }
  // Sized by the column, not by its entries (strict containment): a save changes an
  // entry's line, and without it drawing that change beside a large note in the live
  // editor took 20-30 ms; with it, about 1 ms.
  return (
    <div ref={scroller} className="min-h-0 flex-1 overflow-auto contain-strict" data-testid="note-list-scroller">
      {body}
    </div>
  );
}
