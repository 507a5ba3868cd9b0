// What the shell shares with its pages: the current page and conversation, the recent
// conversations, the displayed bridge state, and the actions that change them.
import { createContext, useContext } from "react";
import type { BridgeState } from "../lib/bridge";

export type PageId = "chat" | "notes" | "changes" | "settings" | "help";
export type SettingsSection = "general";
export type HelpDocument = "usage" | "architecture";

export interface SessionSummary {
  id: string;
  title: string;
  created_at?: number;
  updated_at?: number;
  change_sets?: number;
}

export interface ShellApi {
  page: PageId;
  conversationId: string;
  settingsSection: SettingsSection;
  helpDocument: HelpDocument;
  sessions: SessionSummary[];
  bridge: BridgeState;
  show: (page: PageId) => void;
  openSettings: (section: SettingsSection) => void;
  openHelp: (document: HelpDocument) => void;
  openConversation: (id: string) => void;
  newChat: () => void;
  /** Shows the notes page with the note `id` selected. */
  openNote: (id: string) => void;
  /** The note that the last openNote asked for, for the notes page to select. */
  noteToOpen: string | null;
  /** Reloads the recent conversations (after a send, an apply or a delete). */
  refreshSessions: () => void;
  reconnect: () => void;
  restartBridge: () => void;
}

export const ShellContext = createContext<ShellApi | null>(null);

export function useShell(): ShellApi {
  const api = useContext(ShellContext);
  if (!api) throw new Error("useShell outside the shell");
  return api;
}
