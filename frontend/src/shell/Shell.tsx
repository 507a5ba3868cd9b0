import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Group, Panel, Separator } from "react-resizable-panels";
import { Toaster, toastFailure } from "../components/ui/toaster";
import { TooltipProvider } from "../components/ui/tooltip";
import { appWindow, invoke } from "../ipc";
import { track, trackPageView } from "../lib/analytics";
import { newUuid } from "../lib/format";
import { useMounted, useTheme } from "../lib/hooks";
import { afterPaint } from "../lib/paint";
import { stored } from "../lib/storage";
import { applyTheme } from "../lib/theme";
import type { UpdateInfo } from "../lib/update";
import { PageHost } from "../pages/PageHost";
import { attachBridge, restartBridge } from "./commands";
import { ShellContext, type HelpDocument, type PageId, type SessionSummary, type SettingsSection, type ShellApi } from "./context";
import { ResizeStrips } from "./ResizeStrips";
import { Sidebar } from "./Sidebar";
import { StatusBar } from "./StatusBar";
import { TitleBar } from "./TitleBar";
import { useBridgeState } from "./useBridgeState";
import { useSidebar } from "./useSidebar";
import { suppressContextMenu, useMaximized } from "./window";

export const AUTO_UPDATE_CHECK_MS = 5000;

// The dialogs load when first opened, keeping them out of the first paint.
const AboutDialog = lazy(() => import("./AboutDialog").then((m) => ({ default: m.AboutDialog })));
const UpdateDialog = lazy(() => import("./UpdateDialog").then((m) => ({ default: m.UpdateDialog })));

/** Ctrl (or the command key) with `key`, without Alt or Shift. */
function isShortcut(e: KeyboardEvent, key: string): boolean {
  return (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === key;
}

export function Shell() {
  const mounted = useMounted();
  const theme = useTheme();
  const bridge = useBridgeState();
  const maximized = useMaximized();
  const sidebar = useSidebar();

  const [page, setPage] = useState<PageId>("chat");
  const [conversationId, setConversationId] = useState(newUuid);
  const [settingsSection, setSettingsSection] = useState<SettingsSection>("general");
  const [helpDocument, setHelpDocument] = useState<HelpDocument>("usage");
  const [sessions, setSessions] = useState<SessionSummary[]>([]);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [updateOpen, setUpdateOpen] = useState(false);
  const [reconnecting, setReconnecting] = useState(false);
  const [noteToOpen, setNoteToOpen] = useState<string | null>(null);

  useEffect(() => applyTheme(theme), [theme]);

  const refreshSessions = useCallback(() => {
    invoke<SessionSummary[]>("session_list").then(
      (list) => mounted.current && Array.isArray(list) && setSessions(list),
      () => {},
    );
  }, [mounted]);

  // The id as the last render saw it, for actions that must name the current conversation.
  const currentId = useRef(conversationId);
  currentId.current = conversationId;

  const newChat = useCallback(() => {
    const current = currentId.current;
    // Neither reply is awaited: the old conversation winds down on its own.
    void invoke("chat_cancel", { conversationId: current }).catch(() => {});
    void invoke("chat_reset", { conversationId: current }).catch(() => {});
    setConversationId(newUuid());
    setPage("chat");
  }, []);

  const reconnect = useCallback(() => {
    setReconnecting(true);
    void attachBridge().finally(() => mounted.current && setReconnecting(false));
  }, [mounted]);

  const deleteConversation = useCallback(
    (id: string) => {
      invoke("session_delete", { conversationId: id }).then(
        () => {
          if (currentId.current === id) setConversationId(newUuid());
          refreshSessions();
        },
        (e) => toastFailure("无法删除对话", e),
      );
    },
    [refreshSessions],
  );

  // Start-up, once the shell is shown; the automatic update check once, 5 s later.
  useEffect(() => {
    let timer = 0;
    const cancel = afterPaint(() => {
      refreshSessions();
      void invoke("set_debug_key", { key: stored.debugKey() }).catch(() => {});
      timer = window.setTimeout(() => {
        invoke<UpdateInfo>("update_check").then(
          (info) => {
            if (!info?.updateAvailable) return;
            track("update_available", { version: info.latestVersion });
            if (mounted.current) setUpdateOpen(true);
          },
          () => {},
        );
      }, AUTO_UPDATE_CHECK_MS);
    });
    return () => {
      cancel();
      window.clearTimeout(timer);
    };
  }, [refreshSessions, mounted]);

  useEffect(() => trackPageView(page), [page]);

  useEffect(() => suppressContextMenu(), []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // A key the focused control handled (Ctrl+B bolds in the note editor) is its own.
      if (e.defaultPrevented) return;
      if (isShortcut(e, "b")) {
        e.preventDefault();
        sidebar.toggle();
      } else if (isShortcut(e, "n")) {
        e.preventDefault();
        newChat();
      } else if (e.altKey && !e.ctrlKey && !e.metaKey && !e.shiftKey && e.key === "F4") {
        // Window managers usually take Alt+F4 themselves; without one, the menu's shortcut still works.
        e.preventDefault();
        void appWindow.close();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [sidebar.toggle, newChat]);

  const api: ShellApi = useMemo(
    () => ({
      page,
      conversationId,
      settingsSection,
      helpDocument,
      sessions,
      bridge,
      show: setPage,
      openSettings: (section) => {
        setSettingsSection(section);
        setPage("settings");
      },
      openHelp: (document) => {
        setHelpDocument(document);
        setPage("help");
      },
      openConversation: (id) => {
        setConversationId(id);
        setPage("chat");
      },
      newChat,
      openNote: (id) => {
        setNoteToOpen(id);
        setPage("notes");
      },
      noteToOpen,
      refreshSessions,
      reconnect,
      restartBridge: () => void restartBridge(),
    }),
    [page, conversationId, settingsSection, helpDocument, sessions, bridge, newChat, noteToOpen, refreshSessions, reconnect],
  );

  const toggleTheme = () => stored.setTheme(theme === "dark" ? "light" : "dark");

  return (
    <ShellContext.Provider value={api}>
      <TooltipProvider delayDuration={400}>
        <div className="flex h-full flex-col" data-testid="shell">
          <TitleBar
            theme={theme}
            onToggleTheme={toggleTheme}
            sidebarCollapsed={sidebar.collapsed}
            onToggleSidebar={sidebar.toggle}
            maximized={maximized}
            onAbout={() => setAboutOpen(true)}
            onUpdate={() => setUpdateOpen(true)}
          />
          <Group
            id="app-layout"
            elementRef={sidebar.group}
            orientation="horizontal"
            className="min-h-0 flex-1"
            onLayoutChanged={sidebar.onLayoutChanged}
          >
            <Panel
              id="sidebar"
              panelRef={sidebar.panel}
              defaultSize={sidebar.defaultWidth}
              minSize={200}
              maxSize={420}
              collapsible
              collapsedSize={0}
              groupResizeBehavior="preserve-pixel-size"
              onResize={sidebar.onResize}
            >
              <div className="h-full border-r border-border" data-testid="sidebar">
                <Sidebar onDelete={deleteConversation} />
              </div>
            </Panel>
            <Separator className="w-px bg-border outline-none data-[separator=active]:bg-accent data-[separator=hover]:bg-accent" />
            <Panel id="main" minSize={320}>
              <main className="h-full min-w-0">
                <PageHost />
              </main>
            </Panel>
          </Group>
          <StatusBar bridge={bridge} reconnecting={reconnecting} onReconnect={reconnect} onRestart={api.restartBridge} />
        </div>
        <ResizeStrips hidden={maximized} />
        <Suspense fallback={null}>
          {aboutOpen && <AboutDialog open onOpenChange={setAboutOpen} theme={theme} />}
          {updateOpen && <UpdateDialog open onOpenChange={setUpdateOpen} />}
        </Suspense>
        <Toaster theme={theme} />
      </TooltipProvider>
    </ShellContext.Provider>
  );
}
