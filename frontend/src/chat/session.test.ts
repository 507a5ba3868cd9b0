import { describe, expect, test, vi } from "vitest";
import { ChatSession, ChatSessions, STOPPED_TEXT } from "./session";
import type { ChangeSet } from "../lib/changeSet";
import type { AgentEvent, ChatItem } from "./types";

const user: ChatItem = { kind: "user", text: "问", images: [] };

// Events go straight into the items: the record's channel delivers through `update`.
function run(session: ChatSession, events: AgentEvent[]) {
  const { record, onEvent } = session.record((event) => session.update((items) => [...items, ...eventItems(event)]));
  for (const event of events) onEvent(event);
  return record;
}
const eventItems = (event: AgentEvent): ChatItem[] =>
  event.type === "tool_started"
    ? [{ kind: "tool", callId: String(event.call_id), name: "run_solver", label: "正在准备运行求解", status: "running" }]
    : [];

describe("a settled call", () => {
  const cases: [string, AgentEvent[], boolean, string[]][] = [
    ["cancelled in a tool call: the row stops and the user is told", [{ type: "tool_started", call_id: "c1", name: "run_solver" }, { type: "done" }], false, ["tool:stopped", "notice"]],
    ["cancelled before any tool", [{ type: "done" }], false, ["notice"]],
    ["ended with an answer: no notice", [{ type: "message", content: "好" }, { type: "done" }], false, []],
    ["ended with an error event: no notice", [{ type: "error", message: "网络错误" }], false, []],
    ["rejected: the row stops, the rejection is the message", [{ type: "tool_started", call_id: "c1", name: "run_solver" }], true, ["tool:stopped"]],
  ];
  test.each(cases)("%s", (_name, events, rejected, added) => {
    const session = new ChatSession();
    session.update(() => [user]);
    session.settle(run(session, events), rejected);
    const items = session.snapshot().items.slice(1);
    expect(items.map((i) => (i.kind === "tool" ? `tool:${i.status}` : i.kind))).toEqual(added);
    const notice = items.find((i) => i.kind === "notice");
    if (notice) expect(notice).toEqual({ kind: "notice", text: STOPPED_TEXT });
  });
});

const longSet = (status: "applying" | "verified"): ChangeSet => ({
  id: "cs-1", state: status === "applying" ? "applying" : "applied", project: null,
  operations: [{ index: 0, status, summary: "运行求解", preview: { long_running: true } }],
});

test("the applying operation keeps the time it began while it applies", () => {
  vi.useFakeTimers({ now: 1_000 });
  try {
    const session = new ChatSession();
    session.addApplies(1);
    session.update(() => [{ kind: "change_set", changeSet: longSet("applying") }]);
    expect(session.snapshot().applying?.since).toBe(1_000);
    vi.setSystemTime(9_000);
    session.update((items) => [...items, user]);
    expect(session.snapshot().applying?.since).toBe(1_000);
    session.update(() => [{ kind: "change_set", changeSet: longSet("verified") }]);
    expect(session.snapshot().applying).toBeNull();
  } finally {
    vi.useRealTimers();
  }
});

describe("sessions", () => {
  test("a conversation left while it runs is kept until it ends; an idle one is dropped", () => {
    const sessions = new ChatSessions();
    const { session: a } = sessions.attach("a");
    a.setSending(true);
    sessions.detach("a", a);
    const back = sessions.attach("a");
    expect(back).toEqual({ session: a, running: true });
    sessions.detach("a", a);
    a.setSending(false);
    expect(sessions.attach("a").running).toBe(false);
  });

  test("a shown conversation keeps its session when its run ends", () => {
    const sessions = new ChatSessions();
    const { session } = sessions.attach("a");
    session.addApplies(1);
    session.addApplies(-1);
    sessions.detach("a", session);
    sessions.attach("b");
    expect(sessions.attach("a").session).not.toBe(session);
  });
});
