// One conversation's chat state, kept outside the page: a send or an apply that is still
// running when the user opens another conversation goes on changing it, and the page shows
// it again (with the running turn, the banner and its elapsed time) on return. Channel
// events are batched to animation frames: a fast stream of deltas renders once per frame.
import { applyEvents, stopTools } from "./reducer";
import type { Operation } from "../lib/changeSet";
import type { AgentEvent, ChatItem } from "./types";

export interface ChatState {
  items: ChatItem[];
  /** A `chat_send` call is in flight. */
  sending: boolean;
  /** The number of `changeset_apply` calls in flight. */
  applies: number;
  /** The operation being applied while an apply is in flight, and since when (ms). */
  applying: { setId: string; op: Operation; since: number } | null;
}

/** The first applying operation among the cards, with its set's id. */
function applyingOperation(items: ChatItem[]): { setId: string; op: Operation } | null {
  for (const item of items) {
    if (item.kind !== "change_set") continue;
    const op = item.changeSet.operations?.find((o) => o.status === "applying");
    if (op) return { setId: item.changeSet.id, op };
  }
  return null;
}

const sameOperation = (a: ChatState["applying"], setId: string, op: Operation) =>
  a !== null && a.setId === setId && a.op.index === op.index;

/** What a call's channel saw: the tool calls it started and whether its turn ended. */
export interface CallRecord {
  callIds: Set<string>;
  /** An answer or an error closed the turn; a turn cancelled in the back end sends neither. */
  ended: boolean;
}

export const STOPPED_TEXT = "已停止。本轮回答未保存。";

export class ChatSession {
  private state: ChatState = { items: [], sending: false, applies: 0, applying: null };
  private listeners = new Set<() => void>();
  private queue: AgentEvent[] = [];
  private frame = 0;
  /** Runs when the session goes idle; the registry uses it to drop detached sessions. */
  onIdle: (() => void) | null = null;

  readonly subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  readonly snapshot = () => this.state;

  get busy() {
    return this.state.sending || this.state.applies > 0;
  }

  /** Queues a channel event for the next frame. */
  readonly deliver = (event: AgentEvent) => {
    this.queue.push(event);
    if (this.frame === 0) this.frame = requestAnimationFrame(this.flush);
  };

  /** Changes the items after every event that arrived before the change. */
  readonly update = (change: (items: ChatItem[]) => ChatItem[]) => {
    this.set({ items: change(this.drained()) });
  };

  /** A channel for one call, recording what `settle` needs to know. */
  record(deliver: (event: AgentEvent) => void): { record: CallRecord; onEvent: (event: AgentEvent) => void } {
    const record: CallRecord = { callIds: new Set(), ended: false };
    return {
      record,
      onEvent: (event) => {
        if (event.type === "tool_started" && typeof event.call_id === "string") record.callIds.add(event.call_id);
        if (event.type === "message" || event.type === "error") record.ended = true;
        deliver(event);
      },
    };
  }

  /**
   * A call settled: its tool rows still running will never finish, and a turn that ended
   * with neither an answer nor an error was stopped.
   */
  settle(record: CallRecord, rejected: boolean) {
    this.update((items) => {
      const stopped = stopTools(items, record.callIds);
      return rejected || record.ended ? stopped : [...stopped, { kind: "notice", text: STOPPED_TEXT }];
    });
  }

  setSending(sending: boolean) {
    this.set({ sending });
  }

  addApplies(delta: number) {
    this.set({ applies: this.state.applies + delta });
  }

  dispose() {
    if (this.frame !== 0) cancelAnimationFrame(this.frame);
    this.frame = 0;
    this.listeners.clear();
  }

  private readonly flush = () => {
    this.frame = 0;
    if (this.queue.length > 0) this.set({ items: this.drained() });
  };

  private drained() {
    if (this.queue.length === 0) return this.state.items;
    const events = this.queue;
    this.queue = [];
    return applyEvents(this.state.items, events);
  }

  private set(change: Partial<ChatState>) {
    const wasBusy = this.busy;
    const next = { ...this.state, ...change };
    next.applying = this.applyingIn(next);
    this.state = next;
    for (const listener of this.listeners) listener();
    if (wasBusy && !this.busy) this.onIdle?.();
  }

  // Looked for only while an apply is in flight; the time it began stays while it applies.
  private applyingIn(next: ChatState): ChatState["applying"] {
    if (next.applies === 0) return null;
    if (next.items === this.state.items && next.applies === this.state.applies) return this.state.applying;
    const found = applyingOperation(next.items);
    if (!found) return null;
    const since = sameOperation(this.state.applying, found.setId, found.op) ? this.state.applying!.since : Date.now();
    return { ...found, since };
  }
}

/**
 * The sessions of the conversations: the one shown, and those left while a send or an
 * apply was still running, until it ends.
 */
export class ChatSessions {
  private sessions = new Map<string, ChatSession>();
  private shown = new Set<string>();

  /** The conversation's session and whether it carries on from a running one. */
  attach(conversationId: string): { session: ChatSession; running: boolean } {
    this.shown.add(conversationId);
    const kept = this.sessions.get(conversationId);
    if (kept) return { session: kept, running: true };
    const session = new ChatSession();
    session.onIdle = () => {
      if (!this.shown.has(conversationId)) this.drop(conversationId, session);
    };
    this.sessions.set(conversationId, session);
    return { session, running: false };
  }

  /** The page left the conversation: its session stays only while it runs. */
  detach(conversationId: string, session: ChatSession) {
    this.shown.delete(conversationId);
    if (!session.busy) this.drop(conversationId, session);
  }

  private drop(conversationId: string, session: ChatSession) {
    if (this.sessions.get(conversationId) !== session) return;
    this.sessions.delete(conversationId);
    session.dispose();
  }
}
