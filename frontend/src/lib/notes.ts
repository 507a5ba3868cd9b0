// Rules of the notes page that do not need the page: the list filter, the time shown
// for an entry, the zoom steps, the image addresses and the image links pasted in.
import { LOCALE } from "./format";
import { parseZoom } from "./storage";

export interface NoteEntry {
  id: string;
  modified: number;
  excerpt: string;
}

/** Entries whose id or excerpt holds the trimmed search text, ignoring case. */
export function filterNotes(notes: NoteEntry[], search: string): NoteEntry[] {
  const needle = search.trim().toLowerCase();
  if (!needle) return notes;
  return notes.filter((n) => n.id.toLowerCase().includes(needle) || n.excerpt.toLowerCase().includes(needle));
}

/** Hour and minute for a time of today, else the date; both in the Chinese locale. */
export function formatNoteTime(modified: number, now: Date = new Date()): string {
  const date = new Date(modified);
  if (Number.isNaN(date.getTime())) return "";
  const today =
    date.getFullYear() === now.getFullYear() && date.getMonth() === now.getMonth() && date.getDate() === now.getDate();
  return (today ? TIME : DATE).format(date);
}

// Made once: a formatter per call would cost more than the whole list's rendering.
const TIME = new Intl.DateTimeFormat(LOCALE, { hour: "2-digit", minute: "2-digit" });
const DATE = new Intl.DateTimeFormat(LOCALE);

/** The second line of a list entry: the time, then the excerpt when there is one. */
export function noteDetail(entry: NoteEntry, now?: Date): string {
  const time = formatNoteTime(entry.modified, now);
  return entry.excerpt ? `${time} · ${entry.excerpt}` : time;
}

/** One Ctrl+wheel step: up (negative delta) enlarges by 0.1; rounded and clamped. */
export function zoomAfterWheel(zoom: number, deltaY: number): number {
  if (deltaY === 0) return zoom;
  return parseZoom(String(zoom + (deltaY < 0 ? 0.1 : -0.1)));
}

/** The zoom button's text: a whole percentage. */
export const zoomLabel = (zoom: number) => `${Math.round(zoom * 100)}%`;

/** Newest first; the sort is stable for equal times. */
export function sortNewestFirst(notes: NoteEntry[]): NoteEntry[] {
  return [...notes].sort((a, b) => b.modified - a.modified);
}

/** `entry` in place of the entry with the same id (or of `replacedId`), else unchanged. */
export function replaceEntry(notes: NoteEntry[], entry: NoteEntry, replacedId = entry.id): NoteEntry[] {
  return notes.map((n) => (n.id === replacedId ? entry : n));
}

/**
 * The web view's address for an image of a note. Addresses with a scheme ("https:",
 * "data:") or starting with "//" are kept; any other is a path inside the notes folder,
 * URI-decoded when it decodes, without a leading "./" or "/", given to `toSchemeUrl`.
 */
export function noteImageSrc(address: string, toSchemeUrl: (path: string) => string): string {
  if (/^[A-Za-z]+:/.test(address) || address.startsWith("//")) return address;
  let path = address;
  try {
    path = decodeURIComponent(address);
  } catch {
    // Not valid percent-encoding: used as written.
  }
  if (path.startsWith("./")) path = path.slice(2);
  else if (path.startsWith("/")) path = path.slice(1);
  return toSchemeUrl(path);
}

export const IMAGE_TYPES: Record<string, string> = {
  "image/png": "png",
  "image/jpeg": "jpg",
  "image/gif": "gif",
  "image/webp": "webp",
  "image/svg+xml": "svg",
};

/** The image files among pasted or dropped files, in their order. */
export function imageFiles(files: Iterable<File>): File[] {
  return [...files].filter((f) => f.type in IMAGE_TYPES);
}

/** Saved image paths as Markdown images, an empty line between them. */
export function imageMarkdown(paths: string[]): string {
  return paths.map((p) => `![](${encodeURI(p)})`).join("\n\n");
}

/**
 * Where the links of images saved after their editor was left go: `held` is the note's
 * text as that editor left it, `placed` the same text with the links where they were pasted.
 */
export interface LinkPlace {
  held: string;
  placed: string;
}

/**
 * The note's text `text` with the image links `links` put in: where they were pasted while
 * the note still holds the text they were placed in, else after its last line (the rest of
 * the text as it stands).
 */
export function withImageLinks(text: string, links: string, place: LinkPlace | null): string {
  if (place !== null && place.held === text) return place.placed;
  if (text === "") return links;
  return text + (text.endsWith("\n\n") ? "" : text.endsWith("\n") ? "\n" : "\n\n") + links + "\n";
}

/** A note whose live editor is kept, the key that names that editor and the text it opened. */
export interface KeptNote {
  id: string;
  key: number;
  opened: string;
}

/**
 * The editors to keep once the note `open` is shown, most recent first and at most
 * `max`: the note's kept editor when it holds the text just read (`holds`), else a new
 * one keyed `newKey`; then the others whose notes still exist. Answers `kept` itself
 * when nothing changes.
 */
export function keepOpened(
  kept: KeptNote[],
  open: { id: string; text: string },
  holds: (k: KeptNote) => string,
  exists: (id: string) => boolean,
  max: number,
  newKey: number,
): KeptNote[] {
  const found = kept.find((k) => k.id === open.id && holds(k) === open.text);
  const rest = kept.filter((k) => k.id !== open.id && exists(k.id));
  const next = [found ?? { id: open.id, key: newKey, opened: open.text }, ...rest].slice(0, max);
  const same = next.length === kept.length && next.every((k, i) => k === kept[i]);
  return same ? kept : next;
}
