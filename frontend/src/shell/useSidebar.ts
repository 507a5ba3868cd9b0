import { useCallback, useEffect, useRef, useState } from "react";
import type { Layout, PanelImperativeHandle } from "react-resizable-panels";
import { stored } from "../lib/storage";

export const NARROW_WIDTH = 639;
const DEFAULT_WIDTH = 240;

/**
 * The sidebar panel's collapse state. The window becoming 639 px wide or narrower
 * collapses it; widening expands it again only if that rule collapsed it. Its width is
 * stored except while the rule holds the sidebar collapsed.
 */
export function useSidebar() {
  const panel = useRef<PanelImperativeHandle | null>(null);
  const group = useRef<HTMLDivElement | null>(null);
  const autoCollapsed = useRef(false);
  const [collapsed, setCollapsed] = useState(false);

  useEffect(() => {
    let wasNarrow: boolean | null = null;
    const apply = () => {
      const p = panel.current;
      if (!p) return;
      const narrow = window.innerWidth <= NARROW_WIDTH;
      if (narrow === wasNarrow) return;
      wasNarrow = narrow;
      if (narrow) {
        if (!p.isCollapsed()) {
          autoCollapsed.current = true;
          p.collapse();
        }
      } else if (autoCollapsed.current) {
        autoCollapsed.current = false;
        if (p.isCollapsed()) p.expand();
      }
    };
    apply();
    window.addEventListener("resize", apply);
    return () => window.removeEventListener("resize", apply);
  }, []);

  const toggle = useCallback(() => {
    const p = panel.current;
    if (!p) return;
    autoCollapsed.current = false;
    if (p.isCollapsed()) p.expand();
    else p.collapse();
  }, []);

  const onResize = useCallback((size: { inPixels: number }) => setCollapsed(size.inPixels < 1), []);

  // Stored in pixels: a share of the window would come back at another width when the
  // window opens at another size. Taken from the new layout and the group's width: while
  // the window is resized the panel's own size still reads the former share.
  const onLayoutChanged = useCallback((layout: Layout) => {
    const width = group.current?.getBoundingClientRect().width;
    const share = layout.sidebar;
    if (autoCollapsed.current || !width || share === undefined) return;
    stored.setSidebarWidth((share / 100) * width);
  }, []);

  const [defaultWidth] = useState(() => stored.sidebarWidth(window.innerWidth) ?? DEFAULT_WIDTH);

  return { panel, group, collapsed, toggle, onResize, onLayoutChanged, defaultWidth };
}
