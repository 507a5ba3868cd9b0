import type { MouseEvent } from "react";
import { appWindow, type ResizeDirection } from "../ipc";

// Edges 4 px wide, corners 6 px square; the corners lie above the edges.
const STRIPS: { dir: ResizeDirection; className: string }[] = [
  { dir: "North", className: "top-0 left-0 right-0 h-1 cursor-n-resize" },
  { dir: "South", className: "bottom-0 left-0 right-0 h-1 cursor-s-resize" },
  { dir: "West", className: "top-0 bottom-0 left-0 w-1 cursor-w-resize" },
  { dir: "East", className: "top-0 bottom-0 right-0 w-1 cursor-e-resize" },
  { dir: "NorthWest", className: "top-0 left-0 h-1.5 w-1.5 cursor-nw-resize z-[61]" },
  { dir: "NorthEast", className: "top-0 right-0 h-1.5 w-1.5 cursor-ne-resize z-[61]" },
  { dir: "SouthWest", className: "bottom-0 left-0 h-1.5 w-1.5 cursor-sw-resize z-[61]" },
  { dir: "SouthEast", className: "bottom-0 right-0 h-1.5 w-1.5 cursor-se-resize z-[61]" },
];

export function ResizeStrips({ hidden }: { hidden: boolean }) {
  if (hidden) return null;
  const start = (dir: ResizeDirection) => (e: MouseEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    void appWindow.startResizeDragging(dir);
  };
  return (
    <>
      {STRIPS.map((s) => (
        <div key={s.dir} data-resize={s.dir} className={`fixed z-60 ${s.className}`} onMouseDown={start(s.dir)} />
      ))}
    </>
  );
}
