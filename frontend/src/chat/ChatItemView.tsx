// One item of the conversation as shown.
import { Ban, Check, Copy, Loader2, X } from "lucide-react";
import { memo, useRef, useState } from "react";
import { ChangeSetCard } from "../components/ChangeSetCard";
import { copyWithToast } from "../components/copy";
import { MarkdownView } from "../components/MarkdownView";
import { Button } from "../components/ui/button";
import { Tooltip } from "../components/ui/tooltip";
import type { ChangeSet } from "../lib/changeSet";
import { AddToNoteMenu } from "./AddToNoteMenu";
import type { ChatItem } from "./types";

/** The actions on cards; the page keeps one object for its lifetime. */
export interface CardActions {
  apply: (set: ChangeSet) => void;
  reject: (set: ChangeSet) => Promise<unknown>;
  verify: (set: ChangeSet) => Promise<unknown>;
  undo: (set: ChangeSet) => Promise<unknown>;
}

/**
 * A card's busy flags (see ChangeSetCard), and the set whose long calculation runs with
 * its start; other items always get NOT_BUSY.
 */
export interface CardBusy {
  busy: boolean;
  applyBusy: boolean;
  running: { setId: string; since: number } | null;
}

export const NOT_BUSY: CardBusy = { busy: false, applyBusy: false, running: null };

// Re-rendered only when its own props change: the item, its question, and for a card the
// busy flags.
export const ChatItemView = memo(function ChatItemView({ item, question, busy, actions, onOpenNote }: {
  item: ChatItem;
  /** The nearest user text before an answer. */
  question: string;
  busy: CardBusy;
  actions: CardActions;
  onOpenNote: (id: string) => void;
}) {
  switch (item.kind) {
    case "user":
      return (
        <div className="flex justify-end" data-testid="chat-user">
          <div className="selectable max-w-[80%] space-y-2 rounded-2xl bg-accent/12 px-3 py-2">
            {item.images.length > 0 && (
              <div className="flex flex-wrap justify-end gap-1.5">
                {item.images.map((src, i) => (
                  <img key={i} src={src} alt="附加的图片" className="max-h-40 max-w-60 rounded-md border border-border object-contain" />
                ))}
              </div>
            )}
            {item.text && <div className="break-words whitespace-pre-wrap">{item.text}</div>}
          </div>
        </div>
      );
    case "assistant":
      return <Answer text={item.text} streaming={item.streaming} question={question} onOpenNote={onOpenNote} />;
    case "tool":
      return (
        <div className="flex items-start gap-2 text-xs text-muted-fg" data-testid="chat-tool" data-status={item.status} data-name={item.name}>
          {item.status === "running" ? (
            <Loader2 size={13} className="mt-0.5 shrink-0 animate-spin" />
          ) : item.status === "ok" ? (
            <Check size={13} className="mt-0.5 shrink-0 text-ok" />
          ) : item.status === "stopped" ? (
            <Ban size={13} className="mt-0.5 shrink-0" />
          ) : (
            <X size={13} className="mt-0.5 shrink-0 text-danger" />
          )}
          <span className="break-words">
            {item.label}
            {item.status === "stopped" && " — 已停止"}
            {item.status === "error" && item.error && item.name !== "search_edb" && ` — ${item.error}`}
          </span>
        </div>
      );
    case "error":
      return <div className="selectable text-sm break-words whitespace-pre-wrap text-danger" data-testid="chat-error">{item.text}</div>;
    case "notice":
      return <div className="text-xs text-muted-fg" data-testid="chat-notice">{item.text}</div>;
    case "change_set":
      return (
        <ChangeSetCard
          changeSet={item.changeSet}
          busy={busy.busy}
          applyBusy={busy.applyBusy}
          onApply={() => actions.apply(item.changeSet)}
          onReject={() => actions.reject(item.changeSet)}
          onVerify={() => actions.verify(item.changeSet)}
          onUndo={() => actions.undo(item.changeSet)}
          runningSince={busy.running?.setId === item.changeSet.id ? busy.running.since : null}
        />
      );
  }
});

function Answer({ text, streaming, question, onOpenNote }: { text: string; streaming: boolean; question: string; onOpenNote: (id: string) => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    if (await copyWithToast(text)) {
      setCopied(true);
      setTimeout(() => setCopied(false), 2000);
    }
  };
  return (
    <div className="group" data-testid="chat-answer" data-streaming={streaming || undefined}>
      <div ref={ref}>
        <MarkdownView text={text} copyCode streaming={streaming} remoteImagesOnClick />
      </div>
      {!streaming && text !== "" && (
        <div className="mt-1 flex gap-0.5 opacity-70 group-hover:opacity-100">
          <Tooltip label="复制">
            <Button variant="ghost" size="icon" aria-label="复制" onClick={copy}>
              {copied ? <Check size={14} /> : <Copy size={14} />}
            </Button>
          </Tooltip>
          <AddToNoteMenu answer={text} question={question} answerRef={ref} onOpenNote={onOpenNote} />
        </div>
      )}
    </div>
  );
}
