// The update check's answer and the installer download's status, as the dialog reads them.
import { formatDate, formatMegabytes, percentage } from "./format";

export interface UpdateInfo {
  currentVersion: string;
  latestVersion: string;
  updateAvailable: boolean;
  upgradeRequired: boolean;
  publishedAt: string;
  filename: string;
  size: number;
}

export interface DownloadStatus {
  downloaded: number;
  total: number;
  done: boolean;
  error: string | null;
}

export const isDownloading = (s: DownloadStatus | null) => !!s && !s.done && s.error == null && s.total > 0;
export const isReady = (s: DownloadStatus | null) => !!s && s.done && s.error == null;
export const downloadPercent = (s: DownloadStatus | null) => (s ? percentage(s.downloaded, s.total) : 0);

export function releaseLine(info: UpdateInfo): string {
  return `当前版本：${info.currentVersion} · 发布于 ${formatDate(info.publishedAt)} · ${info.filename}（${formatMegabytes(info.size)}）`;
}
