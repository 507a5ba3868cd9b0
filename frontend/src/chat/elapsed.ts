import { useEffect, useState } from "react";

/** "{m}:{ss}" below an hour, "{h}:{mm}:{ss}" from one hour on. */
export function formatElapsed(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  const two = (n: number) => String(n).padStart(2, "0");
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`;
}

/** Whole seconds since `active` last became true, refreshed every second; 0 while inactive. */
export function useElapsed(active: boolean): number {
  const [started, setStarted] = useState<number | null>(null);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) {
      setStarted(null);
      return;
    }
    const t0 = Date.now();
    setStarted(t0);
    setNow(t0);
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return started === null ? 0 : Math.floor((now - started) / 1000);
}
