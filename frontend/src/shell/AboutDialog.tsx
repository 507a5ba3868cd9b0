import { useEffect, useState } from "react";
import { Logo } from "../components/Logo";
import { Button } from "../components/ui/button";
import { Dialog, DialogFooter } from "../components/ui/dialog";
import { toast } from "../components/ui/toaster";
import { getVersion, invoke } from "../ipc";
import { rejectionText } from "../lib/rejection";
import type { Theme } from "../lib/theme";

async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Older web views refuse the async clipboard outside a user gesture's promise chain.
    const area = document.createElement("textarea");
    area.value = text;
    document.body.appendChild(area);
    area.select();
    const copied = document.execCommand("copy");
    area.remove();
    if (!copied) throw new Error("clipboard refused");
  }
}

function AboutBody({ theme }: { theme: Theme }) {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    getVersion().then(
      (v) => live && setVersion(typeof v === "string" && v ? v : null),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  const website = () => invoke("open_website").catch((e) => toast.error(rejectionText(e)));
  const copy = () =>
    copyText(`Zephlor ${version ?? ""}`.trim()).then(
      () => toast.success("已复制版本信息"),
      (e) => toast.error(rejectionText(e)),
    );
  return (
    <div className="flex flex-col items-center gap-2 text-center">
      <Logo theme={theme} size={56} />
      <div className="mt-1 text-lg font-semibold">Zephlor · 热仿真助手</div>
      <div className="text-sm text-muted-fg" data-testid="about-version">
        版本 {version ?? "—"}
      </div>
      <div className="text-sm">基于 FLOEFD 的热仿真 AI 助手</div>
      <DialogFooter>
        <Button onClick={() => void website()}>访问官网</Button>
        <Button onClick={() => void copy()}>复制版本信息</Button>
      </DialogFooter>
    </div>
  );
}

export function AboutDialog({ open, onOpenChange, theme }: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  theme: Theme;
}) {
  return (
    <Dialog open={open} onOpenChange={onOpenChange} title="关于 Zephlor">
      <AboutBody theme={theme} />
    </Dialog>
  );
}
