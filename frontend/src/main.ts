import { startAnalytics } from "./analytics";
import { invoke, listen } from "./ipc";
import { runSelfTest } from "./selftest";
import "./style.css";

// A plain start page until the real shell arrives: the bridge state as it changes and
// the settings read back and saved.

interface BridgeState {
  state: string;
  version?: string;
  project?: string;
  document?: string;
  operation?: string;
  hint?: string;
  message?: string;
  reason?: string;
}

const LABELS: Record<string, string> = {
  starting: "正在启动",
  attached: "已连接",
  busy: "工作中",
  stuck: "无响应",
  failed: "桥接程序出错",
  detached: "未连接",
};

function rejectionText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  return String(e);
}

function detail(s: BridgeState): string {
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

function el<K extends keyof HTMLElementTagNameMap>(tag: K, attrs: Record<string, string> = {}, text = "") {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  if (text) node.textContent = text;
  return node;
}

function render(root: HTMLElement) {
  const status = el("p", { id: "bridge-state", "data-state": "starting" }, LABELS.starting);
  const statusDetail = el("p", { id: "bridge-detail" });
  const settingsBox = el("textarea", { id: "settings", rows: "14", spellcheck: "false" }) as HTMLTextAreaElement;
  const load = el("button", { id: "settings-load" }, "读取设置");
  const save = el("button", { id: "settings-save" }, "保存设置");
  const note = el("p", { id: "settings-note" });
  root.append(el("h1", {}, "Zephlor"), status, statusDetail, settingsBox, el("div", {}, ""), load, save, note);

  let got = false;
  const show = (s: BridgeState) => {
    got = true;
    status.dataset.state = s.state;
    status.textContent = LABELS[s.state] ?? s.state;
    statusDetail.textContent = detail(s);
  };
  void listen<BridgeState>("bridge-state", show);
  invoke<BridgeState>("bridge_status").then((s) => got || show(s), () => {});

  const loadSettings = () =>
    invoke<{ settings: unknown }>("get_settings").then(
      (r) => (settingsBox.value = JSON.stringify(r.settings, null, 2)),
      (e) => (note.textContent = rejectionText(e)),
    );
  load.onclick = () => void loadSettings();
  save.onclick = () => {
    let settings: unknown;
    try {
      settings = JSON.parse(settingsBox.value);
    } catch (e) {
      note.textContent = String(e);
      return;
    }
    invoke("save_settings", { settings }).then(
      () => {
        note.textContent = "设置已保存";
        void loadSettings();
      },
      (e) => (note.textContent = rejectionText(e)),
    );
  };
  void loadSettings();
}

startAnalytics();
render(document.getElementById("root") as HTMLElement);
if (window.__ZEPHLOR_SELFTEST__ || new URLSearchParams(location.search).has("selftest")) void runSelfTest();
