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

const NOT_DRAGGABLE = "button, a, input, select, textarea, [role^=menu], [data-no-drag]";

/**
 * Whether a press on `target` may move the window from the drag area `area`. React hands
 * a press in a portal (an open menu, a tooltip, a dialog) to the handlers of the element
 * that rendered it, so the press must also lie inside the area in the document; a drag
 * started there would take the pointer from the menu before its item is released.
 */
export function startsWindowDrag(area: Element, target: EventTarget | null): boolean {
  if (!(target instanceof Element) || !area.contains(target)) return false;
  return target.closest(NOT_DRAGGABLE) === null;
}

/** A primary press on a drag area: double click toggles maximise, else the window follows. */
export function onDragAreaMouseDown(e: MouseEvent<HTMLElement>): void {
  if (e.button !== 0) return;
  if (!startsWindowDrag(e.currentTarget, e.target)) return;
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
