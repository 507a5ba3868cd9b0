import { describe, expect, test } from "vitest";
import { applyEvent, applyEvents, historyToItems, stopTools } from "./reducer";
import type { ChangeSet } from "../lib/changeSet";
import type { AgentEvent, ChatItem } from "./types";

const set = (id: string, state: ChangeSet["state"] = "pending"): ChangeSet => ({ id, state, project: null, operations: [] });
const user: ChatItem = { kind: "user", text: "问", images: [] };
const streaming = (text: string): ChatItem => ({ kind: "assistant", text, streaming: true });
const answer = (text: string): ChatItem => ({ kind: "assistant", text, streaming: false });
const tool = (callId: string, status: "running" | "ok" | "error" | "stopped", error?: string): ChatItem => ({
  kind: "tool", callId, name: "session_status", label: "正在检查 FLOEFD 会话", status, ...(error !== undefined ? { error } : {}),
});
const card = (s: ChangeSet): ChatItem => ({ kind: "change_set", changeSet: s });

describe("applyEvent", () => {
  const cases: [string, ChatItem[], AgentEvent[], ChatItem[]][] = [
    ["a first delta starts a streaming answer", [user], [{ type: "delta", content: "你" }], [user, streaming("你")]],
    ["deltas append to the streaming answer", [user], [{ type: "delta", content: "你" }, { type: "delta", content: "好" }], [user, streaming("你好")]],
    ["a delta after a finished answer starts a new one", [answer("a")], [{ type: "delta", content: "b" }], [answer("a"), streaming("b")]],
    [
      "tool_started ends the streaming answer and adds a running row",
      [streaming("先看看")],
      [{ type: "tool_started", call_id: "c1", name: "session_status", arguments: {} }],
      [answer("先看看"), tool("c1", "running")],
    ],
    [
      "a delta after a tool row starts a new answer below it; message then replaces it",
      [tool("c1", "ok")],
      [{ type: "delta", content: "部" }, { type: "message", content: "部分结果" }],
      [tool("c1", "ok"), answer("部分结果")],
    ],
    ["message with no streaming answer is added", [user], [{ type: "message", content: "完" }], [user, answer("完")]],
    ["tool_finished ok", [tool("c1", "running"), tool("c2", "running")], [{ type: "tool_finished", call_id: "c2", ok: true }], [tool("c1", "running"), tool("c2", "ok")]],
    [
      "tool_finished with an error",
      [tool("c1", "running")],
      [{ type: "tool_finished", call_id: "c1", ok: false, error: "没有这个特征" }],
      [tool("c1", "error", "没有这个特征")],
    ],
    ["tool_finished of an unknown call changes nothing", [user], [{ type: "tool_finished", call_id: "x", ok: true }], [user]],
    ["a new change set goes to the end", [user], [{ type: "change_set", change_set: set("cs-1") }], [user, card(set("cs-1"))]],
    [
      "a shown change set is replaced in place",
      [card(set("cs-1")), answer("a")],
      [{ type: "change_set", change_set: set("cs-1", "applied") }],
      [card(set("cs-1", "applied")), answer("a")],
    ],
    ["error adds an error item", [streaming("半")], [{ type: "error", message: "网络错误" }], [streaming("半"), { kind: "error", text: "网络错误" }]],
    ["started, done and unknown types change nothing", [streaming("x")], [{ type: "started" }, { type: "done" }, { type: "thinking" }], [streaming("x")]],
  ];
  test.each(cases)("%s", (_name, before, events, after) => {
    expect(applyEvents(before, events)).toEqual(after);
  });

  test("a batch gives the same items as the events one by one", () => {
    const events: AgentEvent[] = [
      { type: "delta", content: "a" }, { type: "delta", content: "b" },
      { type: "tool_started", call_id: "c1", name: "session_status" }, { type: "delta", content: "c" },
      { type: "delta", content: "d" }, { type: "message", content: "cd!" }, { type: "delta", content: "e" }, { type: "delta", content: "f" },
    ];
    const oneByOne = events.reduce(applyEvent, [user]);
    expect(applyEvents([user], events)).toEqual(oneByOne);
    expect(oneByOne.at(-1)).toEqual(streaming("ef"));
  });

  test("events leave the given list untouched", () => {
    const before = [streaming("a")];
    applyEvent(before, { type: "delta", content: "b" });
    expect(before).toEqual([streaming("a")]);
  });
});

test("history becomes items: tool labels from the arguments, status from ok, no error text", () => {
  expect(
    historyToItems([
      { kind: "user", text: "有什么？", images: ["data:image/png;base64,AA"] },
      { kind: "tool", call_id: "c1", name: "list_components", arguments: { filter: "fan" }, ok: true },
      { kind: "tool", call_id: "c2", name: "read_feature", arguments: null, ok: false },
      { kind: "assistant", text: "两个零件" },
      { kind: "change_set", change_set: set("cs-9") },
    ]),
  ).toEqual([
    { kind: "user", text: "有什么？", images: ["data:image/png;base64,AA"] },
    { kind: "tool", callId: "c1", name: "list_components", label: "正在查找匹配“fan”的零件", status: "ok" },
    { kind: "tool", callId: "c2", name: "read_feature", label: "正在读取特征“”", status: "error" },
    answer("两个零件"),
    card(set("cs-9")),
  ]);
});

describe("stopTools: the rows a settled call left running are stopped", () => {
  const cases: [string, ChatItem[], string[], ChatItem[]][] = [
    ["a running row of the call", [user, tool("c1", "running")], ["c1"], [user, tool("c1", "stopped")]],
    ["finished rows stay", [tool("c1", "ok"), tool("c2", "error", "x")], ["c1", "c2"], [tool("c1", "ok"), tool("c2", "error", "x")]],
    ["another call's running row stays", [tool("c1", "running"), tool("c9", "running")], ["c1"], [tool("c1", "stopped"), tool("c9", "running")]],
    ["a streaming answer is finished", [tool("c1", "ok"), streaming("半")], [], [tool("c1", "ok"), answer("半")]],
  ];
  test.each(cases)("%s", (_name, before, callIds, after) => {
    expect(stopTools(before, new Set(callIds))).toEqual(after);
  });

  test("nothing to stop gives the same list", () => {
    const before = [user, tool("c1", "ok")];
    expect(stopTools(before, new Set(["c1"]))).toBe(before);
  });
});
