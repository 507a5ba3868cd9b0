// A change set as the back end stores and sends it.

export type OpStatus =
  | "proposed" | "applying" | "verified" | "mismatch" | "unverifiable" | "failed" | "skipped" | "rejected";
export type SetState = "pending" | "applying" | "applied" | "rejected";

export interface Check {
  item: string;
  ok?: unknown;
  actual?: unknown;
  expected?: unknown;
  note?: string | null;
}

export interface Operation {
  index: number;
  status: OpStatus;
  summary: string;
  warnings?: string[] | null;
  error?: string | null;
  checks?: Check[] | null;
  reversible?: boolean;
  undo?: unknown;
  preview?: { long_running?: unknown; target?: { selector?: unknown } | null; [key: string]: unknown } | null;
}

export interface ChangeSet {
  id: string;
  conversation_id?: string;
  created_at?: number;
  state: SetState;
  project?: string | null;
  operations: Operation[];
}
