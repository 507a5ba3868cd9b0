// The chat page: one conversation's history, the streamed turn, tool rows, change-set
// cards and errors, the composer, and the actions on change sets.
import { Loader2, MessageSquarePlus } from "lucide-react";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Composer } from "../chat/Composer";
import { ChatItemView, type CardActions } from "../chat/ChatItemView";
import { formatElapsed, useElapsed } from "../chat/elapsed";
import { imageToDataUrl, takeImages, TOO_MANY_IMAGES } from "../chat/images";
import { historyToItems, upsertChangeSet } from "../chat/reducer";
import type { AgentEvent, ChangeSet, ChatItem, HistoryItem, Operation } from "../chat/types";
import { useChatItems } from "../chat/useChatItems";
import { isLongRunning } from "../components/ChangeSetCard";
import { preloadMarkdown } from "../components/MarkdownView";
import { Button } from "../components/ui/button";
import { Tooltip } from "../components/ui/tooltip";
import { Channel, invoke } from "../ipc";
import { track } from "../lib/analytics";
import { useMounted, useStored } from "../lib/hooks";
import { afterPaint } from "../lib/paint";
import { rejectionText } from "../lib/rejection";
import { KEYS, stored } from "../lib/storage";
import { useShell } from "../shell/context";
import { PageFrame } from "./PagePlaceholder";

// A long history shows its end at once and fills in upwards, a few items per frame.
const FIRST_SHOWN = 24;
const SHOWN_PER_FRAME = 16;

/** The first applying operation among the shown cards, with its set's id. */
function applyingOperation(items: ChatItem[]): { setId: string; op: Operation } | null {
  for (const item of items) {
    if (item.kind !== "change_set") continue;
    const op = item.changeSet.operations?.find((o) => o.status === "applying");
    if (op) return { setId: item.changeSet.id, op };
  }
  return null;
}

interface ItemListProps {
  items: ChatItem[];
  shownFrom: number;
  questions: string[];
  cards: CardActions;
  onOpenNote: (id: string) => void;
}

// Re-rendered only when an item changes; a streaming answer changes just the last one.
const ItemList = memo(
  function ItemList({ items, shownFrom, questions, cards, onOpenNote }: ItemListProps) {
    return items.map((item, i) =>
      i < shownFrom ? null : (
        <div key={i} className="chat-item">
          <ChatItemView item={item} question={questions[i]} cards={cards} onOpenNote={onOpenNote} />
        </div>
      ),
    );
  },
  (a, b) =>
    a.shownFrom === b.shownFrom && a.cards === b.cards && a.onOpenNote === b.onOpenNote &&
    a.items.length === b.items.length && a.items.every((item, i) => item === b.items[i] && a.questions[i] === b.questions[i]),
);

declare global {
  interface Window {
    /** Set by browser tests before the page loads: gives them the page's event path. */
    __ZEPHLOR_CHAT_PROBE__?: { deliver?: (event: AgentEvent) => void; show?: (history: HistoryItem[]) => void };
  }
}

// Mounted afresh for each conversation id and kept mounted while other pages show, so a
// running turn keeps receiving its events.
export default function ChatPage({ conversationId }: { conversationId: string }) {
  const shell = useShell();
  const mounted = useMounted();
  const { items, deliver, update } = useChatItems();
  const [text, setText] = useState("");
  const [images, setImages] = useState<string[]>([]);
  const [sending, setSending] = useState(false);
  const [applies, setApplies] = useState(0);
  const [stopping, setStopping] = useState(false);
  const concise = useStored(KEYS.concise, stored.concise);
  const input = useRef<HTMLTextAreaElement>(null);
  const list = useRef<HTMLDivElement>(null);
  // Images attached or still being prepared, so that quick additions count each other.
  const reserved = useRef(0);
  const [shownFrom, setShownFrom] = useState(0);
  const fromBottom = useRef(0);

  const addError = useCallback((reason: unknown) => {
    if (mounted.current) update((current) => [...current, { kind: "error", text: rejectionText(reason) }]);
  }, [mounted, update]);

  const channel = useCallback(() => {
    const ch = new Channel<AgentEvent>();
    ch.onmessage = (event) => mounted.current && deliver(event);
    return ch;
  }, [deliver, mounted]);

  const showHistory = useCallback((history: HistoryItem[]) => {
    update(() => historyToItems(history));
    setShownFrom(Math.max(0, history.length - FIRST_SHOWN));
  }, [update]);

  // Once the page is shown: the history, and the renderer when there is history to show.
  // An empty conversation loads the renderer only with its first answer, so that a start
  // loads no more than the page it shows.
  useEffect(
    () =>
      afterPaint(() => {
        invoke<HistoryItem[]>("session_history", { conversationId }).then(
          (history) => {
            if (!mounted.current || !Array.isArray(history) || history.length === 0) return;
            preloadMarkdown();
            showHistory(history);
          },
          () => {},
        );
      }),
    [conversationId, mounted, showHistory],
  );

  useEffect(() => {
    if (shownFrom === 0) return;
    const frame = requestAnimationFrame(() => setShownFrom((from) => Math.max(0, from - SHOWN_PER_FRAME)));
    return () => cancelAnimationFrame(frame);
  }, [shownFrom]);

  // Items added above keep the view where it was (not every web view anchors scrolling).
  useLayoutEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight - el.clientHeight - fromBottom.current;
  }, [shownFrom]);

  useEffect(() => {
    const probe = window.__ZEPHLOR_CHAT_PROBE__;
    if (!probe) return;
    probe.deliver = deliver;
    probe.show = showHistory;
  }, [deliver, showHistory]);

  // ---- sending ----------------------------------------------------------------------

  const send = () => {
    const message = text.trim();
    if ((message === "" && images.length === 0) || sending) return;
    const attached = images;
    setText("");
    setImages([]);
    reserved.current = 0;
    update((current) => [...current, { kind: "user", text: message, images: attached }]);
    setSending(true);
    track("chat_message_sent", { images: attached.length, concise });
    invoke("chat_send", { conversationId, text: message, images: attached, concise, onEvent: channel() })
      .catch(addError)
      .finally(() => {
        if (mounted.current) setSending(false);
        shell.refreshSessions();
      });
  };

  const stop = () => void invoke("chat_cancel", { conversationId }).catch(() => {});

  const addFiles = async (files: File[]) => {
    const { take, tooMany } = takeImages(files, reserved.current);
    if (tooMany) addError(TOO_MANY_IMAGES);
    reserved.current += take.length;
    for (const file of take) {
      try {
        const url = await imageToDataUrl(file);
        if (mounted.current) setImages((current) => [...current, url]);
      } catch (e) {
        reserved.current -= 1;
        addError(e instanceof Error ? e.message : e);
      }
    }
  };

  const removeImage = (index: number) => {
    reserved.current = Math.max(0, reserved.current - 1);
    setImages((current) => current.filter((_, i) => i !== index));
  };

  const voice = () => {
    input.current?.focus();
    invoke("voice_typing").catch(addError);
  };

  // ---- change sets ------------------------------------------------------------------

  const replaceCard = useCallback((set: ChangeSet) => {
    if (mounted.current && set && typeof set === "object") update((current) => upsertChangeSet(current, set));
  }, [mounted, update]);

  const review = useCallback(
    (command: string) => (set: ChangeSet) =>
      invoke<ChangeSet>(command, { changeSetId: set.id }).then(replaceCard, addError),
    [replaceCard, addError],
  );

  const apply = useCallback((set: ChangeSet) => {
    track("change_set_applied");
    setApplies((n) => n + 1);
    invoke("changeset_apply", { changeSetId: set.id, concise, onEvent: channel() })
      .catch(addError)
      .finally(() => {
        if (mounted.current) setApplies((n) => n - 1);
        shell.refreshSessions();
      });
  }, [concise, channel, addError, mounted, shell.refreshSessions]);

  const applying = applies > 0 ? applyingOperation(items) : null;
  const longRunning = applying !== null && isLongRunning(applying.op);
  const elapsed = useElapsed(longRunning && applying ? `${applying.setId}/${applying.op.index}` : null);

  const cards: CardActions = useMemo(
    () => ({
      busy: applies > 0 || sending,
      applyBusy: sending || (applies > 0 && !longRunning),
      apply,
      reject: (set) => void review("changeset_reject")(set),
      verify: review("changeset_verify"),
      undo: review("changeset_undo"),
    }),
    [applies, sending, longRunning, apply, review],
  );

  const stopCalculation = () => {
    setStopping(true);
    invoke("solver_stop", { save: true })
      .catch(addError)
      .finally(() => mounted.current && setStopping(false));
  };

  // ---- view -------------------------------------------------------------------------

  const last = items[items.length - 1];
  const streaming = last?.kind === "assistant" && last.streaming;
  const thinking = (sending || (applies > 0 && applying === null)) && !streaming;

  useLayoutEffect(() => {
    const el = list.current;
    if (el) el.scrollTo({ top: el.scrollHeight, behavior: streaming ? "auto" : "smooth" });
  }, [items, thinking, streaming]);

  // The question an answer was given to: the nearest user item before it.
  const questions = useMemo(() => {
    let question = "";
    return items.map((item) => {
      if (item.kind === "user") question = item.text;
      return question;
    });
  }, [items]);

  return (
    <PageFrame
      title="对话"
      actions={
        <Tooltip label="新对话 (Ctrl+N)">
          <Button size="sm" onClick={shell.newChat}>
            <MessageSquarePlus size={14} />
            新对话
          </Button>
        </Tooltip>
      }
      bodyClassName="p-0 overflow-hidden"
    >
      <div className="flex h-full flex-col" data-conversation={conversationId} data-testid="chat">
        <div
          ref={list}
          className="min-h-0 flex-1 overflow-y-auto px-4 py-4"
          data-testid="chat-items"
          onScroll={(e) => {
            const el = e.currentTarget;
            fromBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight;
          }}
        >
          {items.length === 0 ? (
            <div className="flex h-full flex-col items-center justify-center gap-2 text-center text-muted-fg" data-testid="chat-empty">
              <p className="text-base font-medium text-fg">问问你的 FLOEFD 项目</p>
              <p className="text-xs">“我的项目里有什么？” · “总热耗是多少？哪些零件没有材料？” · “把散热器材料设为 Aluminum 6061，并添加最高温度目标”</p>
            </div>
          ) : (
            <div className="mx-auto max-w-3xl space-y-3">
              <ItemList items={items} shownFrom={shownFrom} questions={questions} cards={cards} onOpenNote={shell.openNote} />
              {thinking && (
                <div className="flex items-center gap-2 text-xs text-muted-fg" data-testid="thinking">
                  <Loader2 size={13} className="animate-spin" />
                  正在思考…
                </div>
              )}
              {applying && !longRunning && (
                <div className="flex items-center gap-2 text-xs text-muted-fg" data-testid="applying-row">
                  <Loader2 size={13} className="animate-spin" />
                  正在 FLOEFD 中应用变更…
                </div>
              )}
            </div>
          )}
        </div>
        {longRunning && (
          <div className="mx-4 mb-2 flex items-start gap-3 rounded-lg border border-accent/40 bg-accent/8 px-3 py-2 text-sm" data-testid="long-running">
            <Loader2 size={15} className="mt-0.5 shrink-0 animate-spin text-accent" />
            <div className="min-w-0 flex-1">
              <div className="font-medium" data-testid="long-running-title">FLOEFD 正在计算 · 已用时 {formatElapsed(elapsed)}</div>
              <div className="text-xs text-muted-fg">
                进度显示在 FLOEFD 的求解器窗口中，完成后结果会汇报在这里。 期间你可以继续提问或复制项目；对模型的其他修改会等计算结束后再执行。
              </div>
            </div>
            <Tooltip label="停止计算并保存目前的结果">
              <Button size="sm" disabled={stopping} onClick={stopCalculation}>
                {stopping ? "正在停止…" : "停止计算"}
              </Button>
            </Tooltip>
          </div>
        )}
        <Composer
          ref={input}
          text={text}
          onText={setText}
          images={images}
          onAddFiles={(files) => void addFiles(files)}
          onRemoveImage={removeImage}
          sending={sending}
          onSend={send}
          onStop={stop}
          concise={concise}
          onToggleConcise={() => stored.setConcise(!concise)}
          onVoice={voice}
          placeholder={longRunning ? "FLOEFD 正在计算，你仍可继续提问…" : "询问当前打开的 FLOEFD 项目…"}
        />
      </div>
    </PageFrame>
  );
}
