// The records the chat page reads from the back end, and its own display items.
import type { ChangeSet } from "../lib/changeSet";

/** One item of `session_history`. */
export type HistoryItem =
  | { kind: "user"; text: string; images?: string[] | null }
  | { kind: "assistant"; text: string }
  | { kind: "tool"; call_id: string; name: string; arguments?: unknown; ok: boolean }
  | { kind: "change_set"; change_set: ChangeSet };

/** One event of a send's or an apply's channel. */
export type AgentEvent =
  | { type: "delta"; content: string }
  | { type: "tool_started"; call_id: string; name: string; arguments?: unknown }
  | { type: "tool_finished"; call_id: string; ok: boolean; error?: string | null }
  | { type: "message"; content: string }
  | { type: "change_set"; change_set: ChangeSet }
  | { type: "error"; message: string }
  | { type: string; [key: string]: unknown };

/** stopped: the call that ran the tool ended before the tool did. */
export type ToolStatus = "running" | "ok" | "error" | "stopped";

export type ChatItem =
  | { kind: "user"; text: string; images: string[] }
  | { kind: "assistant"; text: string; streaming: boolean }
  | { kind: "tool"; callId: string; name: string; label: string; status: ToolStatus; error?: string }
  | { kind: "error"; text: string }
  | { kind: "notice"; text: string }
  | { kind: "change_set"; changeSet: ChangeSet };
