import { useEffect, useState } from "react";

/** "{m}:{ss}" below an hour, "{h}:{mm}:{ss}" from one hour on. */
export function formatElapsed(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  const two = (n: number) => String(n).padStart(2, "0");
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`;
}

/**
 * Whole seconds since `run` (a key naming what is running) last changed to a value,
 * refreshed every second; 0 while nothing runs. A new key starts again from 0.
 */
export function useElapsed(run: string | null): number {
  const active = run !== null;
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
  }, [active, run]);
  return started === null ? 0 : Math.floor((now - started) / 1000);
}

/** Whole seconds since `since` (ms since the epoch), refreshed every second; 0 when null. */
export function useSecondsSince(since: number | null): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (since === null) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [since]);
  return since === null ? 0 : Math.max(0, Math.floor((now - since) / 1000));
}
