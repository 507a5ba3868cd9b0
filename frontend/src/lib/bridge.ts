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

/** The open model's path while attached, else nothing. */
export function openDocument(s: BridgeState): string {
  return s.state === "attached" && s.document ? s.document : "";
}
