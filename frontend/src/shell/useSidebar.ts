import { useCallback, useEffect, useRef, useState } from "react";
import type { PanelImperativeHandle } from "react-resizable-panels";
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
  // window opens at another size.
  const onLayoutChanged = useCallback(() => {
    const p = panel.current;
    if (p && !autoCollapsed.current) stored.setSidebarWidth(p.getSize().inPixels);
  }, []);

  const [defaultWidth] = useState(() => stored.sidebarWidth(window.innerWidth) ?? DEFAULT_WIDTH);

  return { panel, collapsed, toggle, onResize, onLayoutChanged, defaultWidth };
}
