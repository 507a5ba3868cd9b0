import { lazy, Suspense, useState } from "react";
import { ChatSessions } from "../chat/session";
import { useShell } from "../shell/context";
import ChatPage from "./ChatPage";

// The chat page is part of the first bundle; the others load when first shown.
const NotesPage = lazy(() => import("./NotesPage"));
const ChangesPage = lazy(() => import("./ChangesPage"));
const SettingsPage = lazy(() => import("./SettingsPage"));
const HelpPage = lazy(() => import("./HelpPage"));

/**
 * Exactly one page is shown. The chat page stays mounted (hidden) while another page is
 * shown and is mounted afresh per conversation; the other pages mount when shown and
 * unmount when left, which is when they flush pending saves.
 */
export function PageHost() {
  const shell = useShell();
  const [sessions] = useState(() => new ChatSessions());
  return (
    <div className="relative h-full min-h-0" data-page={shell.page}>
      <div className="h-full" hidden={shell.page !== "chat"} data-testid="page-chat">
        <ChatPage key={shell.conversationId} conversationId={shell.conversationId} sessions={sessions} />
      </div>
      {shell.page !== "chat" && (
        <div className="h-full" data-testid={`page-${shell.page}`}>
          <Suspense fallback={null}>
            {shell.page === "notes" && <NotesPage />}
            {shell.page === "changes" && <ChangesPage />}
            {shell.page === "settings" && <SettingsPage section={shell.settingsSection} />}
            {shell.page === "help" && <HelpPage document={shell.helpDocument} />}
          </Suspense>
        </div>
      )}
    </div>
  );
}
