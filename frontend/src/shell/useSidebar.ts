import { useCallback, useEffect, useRef, useState } from "react";
import type { Layout, PanelImperativeHandle } from "react-resizable-panels";
import { stored } from "../lib/storage";

export const NARROW_WIDTH = 639;

/**
 * The sidebar panel's collapse state. The window becoming 639 px wide or narrower
 * collapses it; widening expands it again only if that rule collapsed it. The layout is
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

  const onLayoutChanged = useCallback((layout: Layout) => {
    if (!autoCollapsed.current) stored.setAppLayout(layout);
  }, []);

  return { panel, collapsed, toggle, onResize, onLayoutChanged, defaultLayout: stored.appLayout() };
}
