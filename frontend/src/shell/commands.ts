// The shell's command calls with the toasts the user sees for them.
import { toast, toastFailure } from "../components/ui/toaster";
import { invoke } from "../ipc";
import { fileName, joinDetails } from "../lib/format";
import { isCancelled } from "../lib/rejection";

interface ModelAction {
  command: string;
  args: Record<string, unknown>;
  done: string;
  failed: string;
}

export const MODEL_ACTIONS = {
  open: { command: "document_open", args: { path: null }, done: "模型已打开", failed: "无法打开模型" },
  save: { command: "document_save", args: { path: null }, done: "模型已保存", failed: "无法保存模型" },
  saveAs: { command: "document_save_as", args: {}, done: "模型已保存", failed: "无法保存模型" },
  close: { command: "document_close", args: { save: false }, done: "模型已关闭", failed: "无法关闭模型" },
} satisfies Record<string, ModelAction>;

export async function runModelAction(action: ModelAction): Promise<void> {
  try {
    await invoke(action.command, action.args);
    toast.success(action.done);
  } catch (e) {
    // A dismissed file dialog is the user's choice, not an error.
    if (!isCancelled(e)) toastFailure(action.failed, e);
  }
}

interface AttachReply {
  document?: string | null;
  active_project?: string | null;
}

export async function attachBridge(): Promise<void> {
  try {
    const reply = (await invoke<AttachReply | null>("bridge_attach")) ?? {};
    const description = joinDetails(reply.document ? fileName(reply.document) : "", reply.active_project ?? "");
    toast.success("已连接到 FLOEFD", { description: reply.document ? description : "未打开模型" });
  } catch (e) {
    toastFailure("无法连接到 FLOEFD", e);
  }
}

export async function restartBridge(): Promise<void> {
  try {
    await invoke("bridge_restart");
  } catch (e) {
    toastFailure("无法重启桥接程序", e);
  }
}
