// The conversation's items in their scrolling list. Only the items near the view are in the
// page (a window measured as it goes), so opening, scrolling and a turn cost the same
// however long the conversation is.
import { useVirtualizer } from "@tanstack/react-virtual";
import { startTransition, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { afterPaint } from "../lib/paint";
import { ChatItemView, NOT_BUSY, type CardActions, type CardBusy } from "./ChatItemView";
import type { ChatItem } from "./types";

// First guesses of an item's height before it is measured; close guesses keep the scroll
// bar steady while history the view has not reached yet is measured.
const ESTIMATE: Record<ChatItem["kind"], number> = {
  user: 44,
  assistant: 160,
  tool: 16,
  error: 20,
  notice: 16,
  change_set: 180,
};
const TAIL_ESTIMATE = 20;
const GAP = 12;
const PADDING = 16;
// Items rendered beyond each edge of the view, so that a step of the wheel or a key finds
// them laid out already.
const OVERSCAN = 6;
// The part of the view a page key moves by, so that a line of the last page stays in view.
const PAGE_PART = 0.9;
// Within this distance of the end the view counts as at the end and follows what is added.
const AT_END_PX = 8;

/** A row after the items (the thinking or applying status), with a key of its own. */
export interface TailRow {
  key: string;
  node: ReactNode;
}

function isEditable(target: EventTarget): boolean {
  return target instanceof HTMLElement && (target.isContentEditable || target.matches("input, textarea, select"));
}

/** The question an answer was given to: the nearest user text before it. */
function questionBefore(items: ChatItem[], index: number): string {
  for (let i = index; i >= 0; i--) {
    const item = items[i];
    if (item.kind === "user") return item.text;
  }
  return "";
}

export function ChatItemList({ items, tail, busy, actions, onOpenNote }: {
  items: ChatItem[];
  tail: TailRow[];
  busy: CardBusy;
  actions: CardActions;
  onOpenNote: (id: string) => void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  // The first frame renders only what is in view; the margin follows once it is painted,
  // built a slice at a time.
  const [overscan, setOverscan] = useState(0);
  useEffect(() => afterPaint(() => startTransition(() => setOverscan(OVERSCAN))), []);
  const count = items.length + tail.length;
  const rows = useVirtualizer({
    count,
    getScrollElement: () => scroller.current,
    estimateSize: (i) => (i < items.length ? ESTIMATE[items[i].kind] : TAIL_ESTIMATE),
    // Items only ever grow at the end or change in place, so an index names an item.
    getItemKey: (i) => (i < items.length ? i : tail[i - items.length].key),
    gap: GAP,
    paddingStart: PADDING,
    paddingEnd: PADDING,
    overscan,
    // Before the list is laid out, the first render takes its rows from the end, where the
    // view opens, instead of rendering the top only to replace it at once.
    initialRect: { width: 0, height: window.innerHeight },
    initialOffset: (v) => Math.max(0, v.getTotalSize() - window.innerHeight),
    // The view keeps its place when items above it are measured or change height, and
    // stays at the end while the last item grows (a streamed answer).
    anchorTo: "end",
    followOnAppend: true,
    scrollEndThreshold: AT_END_PX,
  });

  // Anything added at the end (the first history, a question, a tool row, an answer, a
  // status row) brings the view to the end, wherever the reader was.
  const shownCount = useRef(0);
  useLayoutEffect(() => {
    const added = count > shownCount.current;
    shownCount.current = count;
    if (!added) return;
    const far = rows.getDistanceFromEnd() > 2 * (scroller.current?.clientHeight ?? 0);
    rows.scrollToEnd({ behavior: far ? "auto" : "smooth" });
  }, [count, rows]);

  // The keys that move by pages or to an edge. WebKit animates them, and the animation
  // stops at the first correction of the scroll position as items above are measured, so
  // the list moves itself to where they lead and keeps the place as it measures.
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const el = scroller.current;
    if (!el || e.altKey || e.metaKey || e.shiftKey || isEditable(e.target)) return;
    const page = el.clientHeight * PAGE_PART;
    if (e.key === "Home") rows.scrollToOffset(0);
    else if (e.key === "End") rows.scrollToEnd();
    else if (e.ctrlKey) return;
    else if (e.key === "PageUp") rows.scrollToOffset(Math.max(0, el.scrollTop - page));
    else if (e.key === "PageDown") rows.scrollToOffset(Math.min(el.scrollHeight - el.clientHeight, el.scrollTop + page));
    else return;
    e.preventDefault();
  };

  return (
    <div
      ref={scroller}
      onKeyDown={onKeyDown}
      // Focusable, so that keys scroll the list even after the item clicked last has left
      // the page.
      tabIndex={-1}
      className="chat-scroll min-h-0 flex-1 overflow-y-auto px-4 outline-none"
      data-testid="chat-items"
    >
      <div className="relative mx-auto max-w-3xl" style={{ height: rows.getTotalSize() }}>
        {rows.getVirtualItems().map((row) => {
          const item = row.index < items.length ? items[row.index] : null;
          return (
            <div
              key={row.key}
              ref={rows.measureElement}
              data-index={row.index}
              className={item ? "chat-item absolute top-0 left-0 w-full" : "absolute top-0 left-0 w-full"}
              style={{ transform: `translateY(${row.start}px)` }}
            >
              {item ? (
                <ChatItemView
                  item={item}
                  question={item.kind === "assistant" ? questionBefore(items, row.index) : ""}
                  busy={item.kind === "change_set" ? busy : NOT_BUSY}
                  actions={actions}
                  onOpenNote={onOpenNote}
                />
              ) : (
                tail[row.index - items.length].node
              )}
            </div>
          );
        })}
      </div>
    </div>
  );
}
