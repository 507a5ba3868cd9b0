// The chat page's items as a pure function of the events that arrive on the channels of
// its sends and applies. Only the last item is looked at for a streaming answer.
import { toolLabel } from "./toolLabels";
import type { ChangeSet } from "../lib/changeSet";
import type { AgentEvent, ChatItem, HistoryItem } from "./types";

function replaceLast(items: ChatItem[], item: ChatItem): ChatItem[] {
  const next = items.slice();
  next[next.length - 1] = item;
  return next;
}

function streamingLast(items: ChatItem[]): (ChatItem & { kind: "assistant" }) | null {
  const last = items[items.length - 1];
  return last?.kind === "assistant" && last.streaming ? last : null;
}

/** A set's card is replaced in place; a set not shown yet goes to the end. */
export function upsertChangeSet(items: ChatItem[], changeSet: ChangeSet): ChatItem[] {
  const at = items.findIndex((i) => i.kind === "change_set" && i.changeSet.id === changeSet.id);
  if (at < 0) return [...items, { kind: "change_set", changeSet }];
  const next = items.slice();
  next[at] = { kind: "change_set", changeSet };
  return next;
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

export function applyEvent(items: ChatItem[], event: AgentEvent): ChatItem[] {
  switch (event.type) {
    case "delta": {
      const content = text(event.content);
      const last = streamingLast(items);
      if (last) return replaceLast(items, { ...last, text: last.text + content });
      return [...items, { kind: "assistant", text: content, streaming: true }];
    }
    case "tool_started": {
      const last = streamingLast(items);
      const base = last ? replaceLast(items, { ...last, streaming: false }) : items;
      const name = text(event.name);
      return [...base, { kind: "tool", callId: text(event.call_id), name, label: toolLabel(name, event.arguments), status: "running" }];
    }
    case "tool_finished": {
      // From the end: the newest row of that call is the one still running.
      let at = items.length - 1;
      while (at >= 0 && !(items[at].kind === "tool" && (items[at] as { callId: string }).callId === event.call_id)) at--;
      if (at < 0) return items;
      const next = items.slice();
      const error = typeof event.error === "string" ? event.error : undefined;
      next[at] = { ...(items[at] as ChatItem & { kind: "tool" }), status: event.ok === true ? "ok" : "error", error };
      return next;
    }
    case "message": {
      const answer: ChatItem = { kind: "assistant", text: text(event.content), streaming: false };
      return streamingLast(items) ? replaceLast(items, answer) : [...items, answer];
    }
    case "change_set":
      return event.change_set && typeof event.change_set === "object"
        ? upsertChangeSet(items, event.change_set as ChangeSet)
        : items;
    case "error":
      return [...items, { kind: "error", text: text(event.message) }];
    default:
      return items;
  }
}

/** Applies `events` in order; a run of deltas is joined first, which gives the same items. */
export function applyEvents(items: ChatItem[], events: readonly AgentEvent[]): ChatItem[] {
  let next = items;
  for (let i = 0; i < events.length; i++) {
    const event = events[i];
    if (event.type === "delta" && events[i + 1]?.type === "delta") {
      const parts = [text((event as { content?: unknown }).content)];
      while (events[i + 1]?.type === "delta") parts.push(text((events[++i] as { content?: unknown }).content));
      next = applyEvent(next, { type: "delta", content: parts.join("") });
    } else {
      next = applyEvent(next, event);
    }
  }
  return next;
}

/**
 * The items once a call has ended: its tool rows still running (of `callIds`) are marked
 * stopped, and an answer still streaming is finished; nothing will change them any more.
 */
export function stopTools(items: ChatItem[], callIds: ReadonlySet<string>): ChatItem[] {
  let next = items;
  for (let at = 0; at < items.length; at++) {
    const item = items[at];
    if (item.kind !== "tool" || item.status !== "running" || !callIds.has(item.callId)) continue;
    if (next === items) next = items.slice();
    next[at] = { ...item, status: "stopped" };
  }
  const last = streamingLast(next);
  return last ? replaceLast(next, { ...last, streaming: false }) : next;
}

/** The display items of a stored conversation. */
export function historyToItems(history: HistoryItem[]): ChatItem[] {
  const items: ChatItem[] = [];
  for (const h of history) {
    switch (h.kind) {
      case "user":
        items.push({ kind: "user", text: h.text ?? "", images: h.images ?? [] });
        break;
      case "assistant":
        items.push({ kind: "assistant", text: h.text ?? "", streaming: false });
        break;
      case "tool":
        items.push({ kind: "tool", callId: h.call_id, name: h.name, label: toolLabel(h.name, h.arguments), status: h.ok ? "ok" : "error" });
        break;
      case "change_set":
        items.push({ kind: "change_set", changeSet: h.change_set });
        break;
    }
  }
  return items;
}
