// The chat page's items with channel events batched to animation frames: a fast stream
// of deltas renders once per frame however many events arrive in it.
import { useCallback, useEffect, useRef, useState } from "react";
import { applyEvents } from "./reducer";
import type { AgentEvent, ChatItem } from "./types";

export function useChatItems() {
  const [items, setItems] = useState<ChatItem[]>([]);
  const queue = useRef<AgentEvent[]>([]);
  const frame = useRef(0);

  const drain = (current: ChatItem[]) => {
    if (queue.current.length === 0) return current;
    const events = queue.current;
    queue.current = [];
    return applyEvents(current, events);
  };

  const flush = useCallback(() => {
    frame.current = 0;
    setItems((current) => drain(current));
  }, []);

  /** Queues a channel event for the next frame. */
  const deliver = useCallback(
    (event: AgentEvent) => {
      queue.current.push(event);
      if (frame.current === 0) frame.current = requestAnimationFrame(flush);
    },
    [flush],
  );

  /** Changes the items after every event that arrived before the change. */
  const update = useCallback((change: (items: ChatItem[]) => ChatItem[]) => {
    setItems((current) => change(drain(current)));
  }, []);

  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  return { items, deliver, update };
}
