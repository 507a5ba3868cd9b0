// The displayed bridge state: its label, detail and which actions it allows.

export interface BridgeState {
  state: "starting" | "attached" | "busy" | "stuck" | "failed" | "detached" | string;
  version?: string;
  project?: string;
  document?: string;
  operation?: string;
  hint?: string;
  message?: string;
  reason?: string;
}

export const STARTING: BridgeState = { state: "starting" };

const LABELS: Record<string, string> = {
  starting: "正在启动",
  attached: "已连接",
  busy: "工作中",
  stuck: "无响应",
  failed: "桥接程序出错",
  detached: "未连接",
};

export function bridgeLabel(s: BridgeState): string {
  return LABELS[s.state] ?? s.state;
}

export function bridgeSpins(s: BridgeState): boolean {
  return s.state === "starting" || s.state === "busy";
}

export function bridgeDetail(s: BridgeState): string {
  switch (s.state) {
    case "attached":
      return [s.version, s.project].filter((x) => x).join(" · ");
    case "busy":
      return s.operation ?? "";
    case "stuck":
      return s.hint ?? "";
    case "failed":
      return s.message ?? "";
    case "detached":
      return s.reason ?? "";
    default:
      return "";
  }
}

export const canReconnect = (s: BridgeState) => s.state === "attached" || s.state === "detached";
export const canRestart = (s: BridgeState) => s.state === "stuck" || s.state === "failed";

// A tracked call runs over the attached session: the model stays open meanwhile.
const SHOWS_DOCUMENT = new Set(["attached", "busy"]);

/** The open model's path while attached (or busy over an attached session), else nothing. */
export function openDocument(s: BridgeState): string {
  return SHOWS_DOCUMENT.has(s.state) && s.document ? s.document : "";
}

/**
 * The state to show once `next` arrives after `shown`. The busy overlay names only its
 * operation; it keeps the document of the state it covers, so the title and the status
 * bar do not drop the model for the length of every call.
 */
export function nextShownState(shown: BridgeState, next: BridgeState): BridgeState {
  if (next.state !== "busy" || next.document) return next;
  const document = openDocument(shown);
  return document ? { ...next, document } : next;
}
