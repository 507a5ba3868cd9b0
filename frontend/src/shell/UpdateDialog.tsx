import { useEffect, useState } from "react";
import { Button } from "../components/ui/button";
import { Dialog, DialogFooter } from "../components/ui/dialog";
import { toastFailure } from "../components/ui/toaster";
import { invoke, listen } from "../ipc";
import { useMounted } from "../lib/hooks";
import { rejectionText } from "../lib/rejection";
import { downloadPercent, isDownloading, isReady, releaseLine, type DownloadStatus, type UpdateInfo } from "../lib/update";

const EXPLANATION =
  "更新包在应用内下载（使用代理设置）。安装程序会直接覆盖当前版本，无需先卸载。除非想完全重置，否则不要勾选“删除应用数据”。继续后 Zephlor 将关闭。";

function UpdateBody() {
  const mounted = useMounted();
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [checking, setChecking] = useState(false);
  const [checkError, setCheckError] = useState<string | null>(null);
  const [status, setStatus] = useState<DownloadStatus | null>(null);

  const check = () => {
    setChecking(true);
    setCheckError(null);
    invoke<UpdateInfo>("update_check").then(
      (answer) => mounted.current && (setInfo(answer), setChecking(false)),
      (e) => mounted.current && (setCheckError(rejectionText(e)), setChecking(false)),
    );
  };

  useEffect(() => {
    check();
    invoke<DownloadStatus>("update_download_status").then(
      (s) => mounted.current && setStatus(s),
      () => {},
    );
    const unlisten = listen<DownloadStatus>("update-download", (s) => setStatus(s));
    return () => void unlisten.then((f) => f());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const downloading = isDownloading(status);
  const ready = isReady(status);
  const percent = downloadPercent(status);
  const start = () => invoke("update_download_start").catch((e) => toastFailure("无法开始更新", e));
  const install = () => invoke("update_run_installer").catch((e) => toastFailure("无法启动安装程序", e));

  return (
    <div className="flex flex-col gap-2 text-sm" data-testid="update-dialog">
      {checking && <p>检查中…</p>}
      {!checking && checkError && <p className="text-danger selectable wrap-anywhere">{checkError}</p>}
      {!checking && info && (
        <>
          <p className="flex items-center gap-2 font-medium">
            {info.updateAvailable ? `有新版本 ${info.latestVersion}` : `Zephlor ${info.currentVersion} 已是最新版本`}
            {info.upgradeRequired && (
              <span className="rounded bg-danger/15 px-1.5 py-0.5 text-xs text-danger">需要更新</span>
            )}
          </p>
          {info.updateAvailable && <p className="text-muted-fg">{releaseLine(info)}</p>}
        </>
      )}
      {downloading && <p>正在下载更新… {percent}%</p>}
      {ready && <p>更新包已就绪，继续以运行安装程序。</p>}
      {status?.error && <p className="text-danger selectable wrap-anywhere">{status.error}</p>}
      <p className="text-xs text-muted-fg">{EXPLANATION}</p>
      <DialogFooter>
        <Button onClick={check} disabled={checking || downloading}>
          重新检查
        </Button>
        {info?.updateAvailable && !ready && (
          <Button variant="primary" onClick={() => void start()} disabled={downloading}>
            {downloading ? `下载中 ${percent}%` : "更新"}
          </Button>
        )}
        {ready && (
          <Button variant="primary" onClick={() => void install()}>
            继续安装
          </Button>
        )}
      </DialogFooter>
    </div>
  );
}

export function UpdateDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  return (
    <Dialog open={open} onOpenChange={onOpenChange} title="检查更新">
      <UpdateBody />
    </Dialog>
  );
}
