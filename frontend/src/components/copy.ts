import { toast } from "./ui/toaster";

/** Copies `text` to the clipboard with the shared toasts; whether it worked. */
export async function copyWithToast(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    toast.success("已复制");
    return true;
  } catch {
    toast.error("复制失败");
    return false;
  }
}
