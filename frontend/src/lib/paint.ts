// "Once the shell is shown": after the browser painted the frame that holds it.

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
