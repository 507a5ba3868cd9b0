// The chat page: one conversation's history, the streamed turn, tool rows, change-set
// cards and errors, the composer, and the actions on change sets.
import { Loader2, MessageSquarePlus } from "lucide-react";
import { startTransition, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { Composer } from "../chat/Composer";
import { ChatItemList, type TailRow } from "../chat/ChatItemList";
import type { CardActions, CardBusy } from "../chat/ChatItemView";
import { formatElapsed, useSecondsSince } from "../lib/elapsed";
import { imageToDataUrl, takeImages, TOO_MANY_IMAGES } from "../chat/images";
import { historyToItems, upsertChangeSet } from "../chat/reducer";
import type { ChatSessions } from "../chat/session";
import type { ChangeSet } from "../lib/changeSet";
import type { AgentEvent, HistoryItem } from "../chat/types";
import { isLongRunning } from "../components/ChangeSetCard";
import { CardStates, CardStatesContext } from "../components/cardStates";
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

declare global {
  interface Window {
    /** Set by browser tests before the page loads: gives them the page's event path. */
    __ZEPHLOR_CHAT_PROBE__?: { deliver?: (event: AgentEvent) => void; show?: (history: HistoryItem[]) => void };
  }
}

// Mounted afresh for each conversation id and kept mounted while other pages show. The
// conversation's state lives in its session, which outlives the page while a send or an
// apply runs, so returning to the conversation shows that run as it goes on.
export default function ChatPage({ conversationId, sessions }: { conversationId: string; sessions: ChatSessions }) {
  const shell = useShell();
  const mounted = useMounted();
  const [{ session, running }] = useState(() => sessions.attach(conversationId));
  useEffect(() => () => sessions.detach(conversationId, session), [sessions, conversationId, session]);
  const { items, sending, applies, applying } = useSyncExternalStore(session.subscribe, session.snapshot);
  const { deliver, update } = session;
  const [text, setText] = useState("");
  const [images, setImages] = useState<string[]>([]);
  const [stopping, setStopping] = useState(false);
  // The cards' calls in flight and opened lists, kept while the list unmounts cards out of view.
  const [cardStates] = useState(() => new CardStates());
  const concise = useStored(KEYS.concise, stored.concise);
  const input = useRef<HTMLTextAreaElement>(null);
  // Images attached or still being prepared, so that quick additions count each other.
  const reserved = useRef(0);

  const addError = useCallback((reason: unknown) => {
    update((current) => [...current, { kind: "error", text: rejectionText(reason) }]);
  }, [update]);

  // A channel for one call; `done` closes the call's tool rows when it settles.
  const channel = useCallback(() => {
    const ch = new Channel<AgentEvent>();
    const { record, onEvent } = session.record(deliver);
    ch.onmessage = onEvent;
    return { ch, settle: (rejected: boolean) => session.settle(record, rejected) };
  }, [session, deliver]);

  // The list is first drawn in a transition, which React builds a slice at a time, so that
  // frames go on while the items in view of a long history are made; the hint stays until
  // it is ready. A run that carried on shows its items at once, as before.
  const [listUp, setListUp] = useState(() => session.snapshot().items.length > 0);
  useEffect(() => {
    if (items.length > 0 && !listUp) startTransition(() => setListUp(true));
  }, [items.length, listUp]);

  const showHistory = useCallback((history: HistoryItem[]) => {
    update(() => historyToItems(history));
  }, [update]);

  // Once the page is shown: the history (unless a run carried on), and the renderer when
  // there is something to show. An empty conversation loads the renderer only with its
  // first answer, so that a start loads no more than the page it shows.
  useEffect(() => {
    let cancelShow = () => {};
    const cancelAsk = afterPaint(() => {
      if (running) {
        preloadMarkdown();
        return;
      }
      // The reply holds the turns kept before it was asked for: the command runs as it
      // arrives, ahead of any send posted after it, and a turn is kept only when it ends.
      // What was added meanwhile (a message, its turn, an error) goes after it, as items
      // are only ever added at the end.
      const asked = session.snapshot().items.length;
      invoke<HistoryItem[]>("session_history", { conversationId }).then(
        (history) => {
          if (!mounted.current || !Array.isArray(history) || history.length === 0) return;
          preloadMarkdown();
          // A long history's reply takes a frame's worth of work to read and its items as
          // much to draw: they are drawn in a task after the next frame.
          const shown = historyToItems(history);
          cancelShow = afterPaint(() => update((current) => [...shown, ...current.slice(asked)]));
        },
        () => {},
      );
    });
    return () => {
      cancelAsk();
      cancelShow();
    };
  }, [conversationId, mounted, session, update, running]);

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
    session.setSending(true);
    track("chat_message_sent", { images: attached.length, concise });
    const { ch, settle } = channel();
    invoke("chat_send", { conversationId, text: message, images: attached, concise, onEvent: ch })
      .then(() => settle(false), (reason) => {
        addError(reason);
        settle(true);
      })
      .finally(() => {
        session.setSending(false);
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

  // One object for the page's lifetime, so that cards re-render only for their own data;
  // the concise flag is read when an apply starts.
  const conciseNow = useRef(concise);
  conciseNow.current = concise;
  const refreshSessions = useRef(shell.refreshSessions);
  refreshSessions.current = shell.refreshSessions;
  const actions = useMemo<CardActions>(() => {
    const replaceCard = (set: ChangeSet) => {
      if (set && typeof set === "object") update((current) => upsertChangeSet(current, set));
    };
    const review = (command: string) => (set: ChangeSet) =>
      invoke<ChangeSet>(command, { changeSetId: set.id }).then(replaceCard, addError);
    return {
      apply: (set) => {
        track("change_set_applied");
        session.addApplies(1);
        const { ch, settle } = channel();
        invoke("changeset_apply", { changeSetId: set.id, concise: conciseNow.current, onEvent: ch })
          .then(() => settle(false), (reason) => {
            addError(reason);
            settle(true);
          })
          .finally(() => {
            session.addApplies(-1);
            refreshSessions.current();
          });
      },
      reject: review("changeset_reject"),
      verify: review("changeset_verify"),
      undo: review("changeset_undo"),
    };
  }, [session, update, addError, channel]);

  const longRunning = applying !== null && isLongRunning(applying.op);
  const elapsed = useSecondsSince(longRunning ? applying.since : null);

  const busy = applies > 0 || sending;
  const applyBusy = sending || (applies > 0 && !longRunning);
  // The run outlives the page (and a card outside the view), so its start comes from here.
  const runningSet = longRunning ? applying.setId : null;
  const runningSince = longRunning ? applying.since : null;
  const cardBusy = useMemo<CardBusy>(
    () => ({ busy, applyBusy, running: runningSet === null || runningSince === null ? null : { setId: runningSet, since: runningSince } }),
    [busy, applyBusy, runningSet, runningSince],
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

  const tail = useMemo<TailRow[]>(() => {
    const rows: TailRow[] = [];
    if (thinking) {
      rows.push({
        key: "thinking",
        node: (
          <div className="flex items-center gap-2 text-xs text-muted-fg" data-testid="thinking">
            <Loader2 size={13} className="animate-spin" />
            正在思考…
          </div>
        ),
      });
    }
    if (applying && !longRunning) {
      rows.push({
        key: "applying",
        node: (
          <div className="flex items-center gap-2 text-xs text-muted-fg" data-testid="applying-row">
            <Loader2 size={13} className="animate-spin" />
            正在 FLOEFD 中应用变更…
          </div>
        ),
      });
    }
    return rows;
  }, [thinking, applying, longRunning]);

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
        {items.length === 0 || !listUp ? (
          <div className="min-h-0 flex-1 overflow-y-auto px-4 py-4" data-testid="chat-items">
            <div className="flex h-full flex-col items-center justify-center gap-2 text-center text-muted-fg" data-testid="chat-empty">
              <p className="text-base font-medium text-fg">问问你的 FLOEFD 项目</p>
              <p className="text-xs">“我的项目里有什么？” · “总热耗是多少？哪些零件没有材料？” · “把散热器材料设为 Aluminum 6061，并添加最高温度目标”</p>
            </div>
          </div>
        ) : (
          <CardStatesContext.Provider value={cardStates}>
            <ChatItemList items={items} tail={tail} busy={cardBusy} actions={actions} onOpenNote={shell.openNote} />
          </CardStatesContext.Provider>
        )}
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
