// The frameless window: maximised state, dragging from the title bar, resize strips.
import { useEffect, useState, type MouseEvent } from "react";
import { appWindow } from "../ipc";
import { afterPaint } from "../lib/paint";

export function useMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let live = true;
    const ask = () =>
      appWindow.isMaximized().then(
        (m) => live && setMaximized(Boolean(m)),
        () => {},
      );
    const cancel = afterPaint(() => void ask());
    const unlisten = appWindow.onResized(() => void ask());
    return () => {
      live = false;
      cancel();
      void unlisten.then((f) => f());
    };
  }, []);
  return maximized;
}

const NOT_DRAGGABLE = "button, a, input, select, textarea, [data-no-drag]";

/** A primary press on a drag area: double click toggles maximise, else the window follows. */
export function onDragAreaMouseDown(e: MouseEvent<HTMLElement>): void {
  if (e.button !== 0) return;
  if ((e.target as Element).closest(NOT_DRAGGABLE)) return;
  if (e.detail === 2) void appWindow.toggleMaximize();
  else void appWindow.startDragging();
}

/** The browser's context menu only where text is edited. */
export function suppressContextMenu(): () => void {
  const handler = (e: Event) => {
    const target = e.target as HTMLElement | null;
    if (target?.closest?.("input, textarea") || target?.isContentEditable) return;
    e.preventDefault();
  };
  document.addEventListener("contextmenu", handler);
  return () => document.removeEventListener("contextmenu", handler);
}
