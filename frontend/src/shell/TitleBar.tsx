import { Copy, Minus, Moon, PanelLeftClose, PanelLeftOpen, Square, Sun, X } from "lucide-react";
import { Logo } from "../components/Logo";
import { Button } from "../components/ui/button";
import { Tooltip } from "../components/ui/tooltip";
import { appWindow } from "../ipc";
import { openDocument } from "../lib/bridge";
import { fileName } from "../lib/format";
import type { Theme } from "../lib/theme";
import { AppMenus } from "./AppMenus";
import { useShell } from "./context";
import { onDragAreaMouseDown } from "./window";

export function TitleBar({ theme, onToggleTheme, sidebarCollapsed, onToggleSidebar, maximized, onAbout, onUpdate }: {
  theme: Theme;
  onToggleTheme: () => void;
  sidebarCollapsed: boolean;
  onToggleSidebar: () => void;
  maximized: boolean;
  onAbout: () => void;
  onUpdate: () => void;
}) {
  const shell = useShell();
  const document = openDocument(shell.bridge);
  const title = document ? `Zephlor — ${fileName(document)}` : "Zephlor";
  const themeLabel = theme === "dark" ? "切换到浅色主题" : "切换到深色主题";
  const sidebarLabel = sidebarCollapsed ? "显示侧边栏" : "隐藏侧边栏";
  const windowButton = "h-10 w-11 rounded-none";
  return (
    <header
      className="flex h-10 shrink-0 items-center border-b border-border bg-panel"
      onMouseDown={onDragAreaMouseDown}
      data-testid="title-bar"
    >
      <div className="flex h-full w-10 items-center justify-center" data-drag-area>
        <Logo theme={theme} />
      </div>
      <AppMenus onAbout={onAbout} onUpdate={onUpdate} />
      <div className="flex h-full min-w-0 flex-1 items-center justify-center px-3" data-drag-area>
        <span className="truncate text-[13px] text-muted-fg max-[559px]:hidden" data-testid="window-title">
          {title}
        </span>
      </div>
      <Tooltip label={themeLabel}>
        <Button variant="ghost" size="icon" aria-label={themeLabel} onClick={onToggleTheme}>
          {theme === "dark" ? <Sun size={16} /> : <Moon size={16} />}
        </Button>
      </Tooltip>
      <Tooltip label={`${sidebarLabel} (Ctrl+B)`}>
        <Button variant="ghost" size="icon" aria-label={sidebarLabel} onClick={onToggleSidebar}>
          {sidebarCollapsed ? <PanelLeftOpen size={16} /> : <PanelLeftClose size={16} />}
        </Button>
      </Tooltip>
      <div className="ml-1 flex h-full">
        <Button variant="ghost" className={windowButton} aria-label="最小化" title="最小化" onClick={() => void appWindow.minimize()}>
          <Minus size={16} />
        </Button>
        <Button
          variant="ghost"
          className={windowButton}
          aria-label={maximized ? "还原" : "最大化"}
          title={maximized ? "还原" : "最大化"}
          onClick={() => void appWindow.toggleMaximize()}
        >
          {maximized ? <Copy size={14} /> : <Square size={14} />}
        </Button>
        <Button
          variant="ghost"
          className={`${windowButton} hover:bg-[#c42b1c] hover:text-white`}
          aria-label="关闭"
          title="关闭"
          onClick={() => void appWindow.close()}
        >
          <X size={16} />
        </Button>
      </div>
    </header>
  );
}
