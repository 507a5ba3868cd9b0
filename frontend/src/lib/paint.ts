// "Once the shell is shown": after the browser painted the frame that holds it.
import { useSyncExternalStore } from "react";

/** Runs `fn` after the next paint; the returned function cancels it. */
export function afterPaint(fn: () => void): () => void {
  let timer = 0;
  const frame = requestAnimationFrame(() => {
    timer = window.setTimeout(fn, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    window.clearTimeout(timer);
  };
}

/** Settles after the next paint, in a task of its own. */
export const painted = (): Promise<void> => new Promise((resolve) => afterPaint(resolve));

// Parts that only matter once the user acts on them (tooltips, the menus' machinery) are
// built after the first paint, in a task after the ones the start-up callbacks queued, so
// neither the paint nor the requests sent right after it wait for them.
let ready = false;
let scheduled = false;
const waiting = new Set<() => void>();

function becomeReady(): void {
  if (ready) return;
  ready = true;
  for (const notify of [...waiting]) notify();
}

/** Calls `notify` when the deferred parts are to be built; the returned function stops that. */
export function whenInteractive(notify: () => void): () => void {
  waiting.add(notify);
  if (!scheduled) {
    scheduled = true;
    afterPaint(() => window.setTimeout(becomeReady, 0));
  }
  return () => waiting.delete(notify);
}

export function isInteractive(): boolean {
  return ready;
}

/** False until the page has painted once (or `buildInteractiveNow` was called). */
export function useInteractive(): boolean {
  return useSyncExternalStore(whenInteractive, isInteractive);
}

/** For a user who acts before then: builds the deferred parts at once. */
export function buildInteractiveNow(): void {
  becomeReady();
}
