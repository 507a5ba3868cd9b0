// Every key the front end keeps in the web view's local storage, with its default and
// the rule that turns a stored text into a value. Reads never throw: storage that is
// missing, full or refused reads as the default and a write is dropped.

export type NoteMode = "source" | "live" | "preview";
export type ThemeChoice = "light" | "dark" | "system";

export const KEYS = {
  concise: "zephlor.concise",
  noteSummarize: "zephlor.note-summarize",
  noteMode: "zephlor.note-mode",
  noteZoom: "zephlor.note-zoom",
  debugKey: "zephlor.debug-key",
  appLayout: "zephlor:app-layout",
  theme: "theme",
} as const;

export type StorageKey = (typeof KEYS)[keyof typeof KEYS];

type Store = Pick<Storage, "getItem" | "setItem" | "removeItem">;

export function browserStorage(): Store | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function readText(key: StorageKey, store: Store | null = browserStorage()): string | null {
  try {
    return store?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

// Same-document listeners hear of writes through this event; other documents of the
// origin get the browser's own "storage" event.
const LOCAL_CHANGE = "zephlor:storage";

export function writeText(key: StorageKey, value: string | null, store: Store | null = browserStorage()): void {
  try {
    if (value === null) store?.removeItem(key);
    else store?.setItem(key, value);
  } catch {
    // Storage refused (quota, private mode): the value lives on in memory only.
  }
  if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent(LOCAL_CHANGE, { detail: key }));
}

/** Calls `handler` whenever `key` changes, in this document or another one of the origin. */
export function onStoredChange(key: StorageKey, handler: () => void): () => void {
  const local = (e: Event) => {
    if ((e as CustomEvent<string>).detail === key) handler();
  };
  const other = (e: StorageEvent) => {
    if (e.key === key || e.key === null) handler();
  };
  window.addEventListener(LOCAL_CHANGE, local);
  window.addEventListener("storage", other);
  return () => {
    window.removeEventListener(LOCAL_CHANGE, local);
    window.removeEventListener("storage", other);
  };
}

// ---- rules ---------------------------------------------------------------------------

/** "1" or "0"; anything else means `fallback`. */
export function parseFlag(text: string | null, fallback: boolean): boolean {
  if (text === "1") return true;
  if (text === "0") return false;
  return fallback;
}

export const flagText = (on: boolean) => (on ? "1" : "0");

export function parseNoteMode(text: string | null): NoteMode {
  return text === "source" || text === "live" || text === "preview" ? text : "live";
}

export const ZOOM_MIN = 0.6;
export const ZOOM_MAX = 2.5;

/** One decimal, clamped to 0.6..2.5; not a number gives 1. */
export function parseZoom(text: string | null): number {
  const value = text === null || text.trim() === "" ? NaN : Number(text);
  if (!Number.isFinite(value)) return 1;
  const rounded = Math.round(value * 10) / 10;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, rounded));
}

export function parseTheme(text: string | null): ThemeChoice {
  return text === "dark" || text === "system" ? text : "light";
}

/**
 * The sidebar's width in pixels from the stored layout, `{"sidebar":"240px"}`. Older
 * builds stored percentages of the window (`{"sidebar":20,"main":80}`); such a value is
 * taken at `windowWidth`, the width it comes back at, and is stored in pixels from then on.
 */
export function parseSidebarWidth(text: string | null, windowWidth: number): number | undefined {
  if (!text) return undefined;
  try {
    const value: unknown = JSON.parse(text);
    if (!value || typeof value !== "object" || Array.isArray(value)) return undefined;
    const sidebar = (value as Record<string, unknown>).sidebar;
    if (typeof sidebar === "string") {
      const px = /^(\d+(?:\.\d+)?)px$/.exec(sidebar);
      return px ? Number(px[1]) : undefined;
    }
    if (typeof sidebar !== "number" || !Number.isFinite(sidebar) || sidebar < 0 || sidebar > 100) return undefined;
    return Math.round((sidebar / 100) * windowWidth);
  } catch {
    return undefined;
  }
}

export const sidebarLayoutText = (px: number) => JSON.stringify({ sidebar: `${Math.round(px)}px` });

// ---- typed accessors -----------------------------------------------------------------

export const stored = {
  concise: () => parseFlag(readText(KEYS.concise), true),
  setConcise: (on: boolean) => writeText(KEYS.concise, flagText(on)),
  noteSummarize: () => parseFlag(readText(KEYS.noteSummarize), false),
  setNoteSummarize: (on: boolean) => writeText(KEYS.noteSummarize, flagText(on)),
  noteMode: () => parseNoteMode(readText(KEYS.noteMode)),
  setNoteMode: (mode: NoteMode) => writeText(KEYS.noteMode, mode),
  noteZoom: () => parseZoom(readText(KEYS.noteZoom)),
  setNoteZoom: (zoom: number) => writeText(KEYS.noteZoom, String(parseZoom(String(zoom)))),
  debugKey: () => readText(KEYS.debugKey) ?? "",
  /** An emptied field removes the key. */
  setDebugKey: (text: string) => writeText(KEYS.debugKey, text === "" ? null : text),
  theme: () => parseTheme(readText(KEYS.theme)),
  setTheme: (theme: "light" | "dark") => writeText(KEYS.theme, theme),
  sidebarWidth: (windowWidth: number) => parseSidebarWidth(readText(KEYS.appLayout), windowWidth),
  setSidebarWidth: (px: number) => writeText(KEYS.appLayout, sidebarLayoutText(px)),
};
