import { toast as library } from "sonner";
import { describe, expect, it, vi } from "vitest";
import { toast, toastFailure } from "./toaster";

// The library hands dismissals to the next frame.
vi.stubGlobal("requestAnimationFrame", (run: () => void) => setTimeout(run, 0));

const settled = () => new Promise((resolve) => setTimeout(resolve, 0));
const active = () => library.getToasts().map((t) => ({ id: t.id, title: "title" in t ? t.title : undefined }));

describe("toasts raised through the lazily loaded library", () => {
  it("reach the library with the ids handed out, in the order raised", async () => {
    const saved = toast.success("已保存");
    const loading = toast.loading("正在总结回答…");
    toast.dismiss(loading);
    const chosen = toast.error("失败", { id: "own-id" });
    toastFailure("无法删除对话", "磁盘已满");
    expect(new Set([saved, loading, chosen]).size).toBe(3);
    expect(chosen).toBe("own-id");
    await settled();
    const shown = active();
    expect(shown).toContainEqual({ id: saved, title: "已保存" });
    expect(shown).toContainEqual({ id: "own-id", title: "失败" });
    expect(shown.some((t) => t.title === "无法删除对话")).toBe(true);
    // The dismissal came after the loading toast, so it is gone rather than left spinning.
    expect(shown.some((t) => t.id === loading)).toBe(false);
    toast.dismiss();
    await settled();
  });
});
