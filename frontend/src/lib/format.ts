// Display forms shared by the pages: dates in the zh-CN locale, file names, sizes.

export const LOCALE = "zh-CN";

function asDate(value: string | number | null | undefined): Date | null {
  if (value === null || value === undefined || value === "") return null;
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

/** A calendar date, or "—" when empty or not a date. */
export function formatDate(value: string | number | null | undefined): string {
  return asDate(value)?.toLocaleDateString(LOCALE) ?? "—";
}

/** Date and time, or "—" when empty or not a date. */
export function formatDateTime(value: string | number | null | undefined): string {
  return asDate(value)?.toLocaleString(LOCALE) ?? "—";
}

/** The part of a path after its last slash or backslash. */
export function fileName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

/** Megabytes with no decimals, or "—" for 0; a line never breaks between number and unit. */
export function formatMegabytes(bytes: number): string {
  if (!bytes) return "—";
  return `${(bytes / 1048576).toFixed(0)}\u00a0MB`;
}

/** Downloaded share in whole percent, rounded down; 0 while the total is unknown. */
export function percentage(downloaded: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.floor((downloaded / total) * 100);
}

/** The non-empty parts joined by " · ". */
export function joinDetails(...parts: (string | null | undefined)[]): string {
  return parts.filter((p): p is string => typeof p === "string" && p !== "").join(" · ");
}

/** A version-4 UUID from the web view's random source (also outside secure contexts). */
export function newUuid(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
