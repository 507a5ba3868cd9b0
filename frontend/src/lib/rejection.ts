// How a rejected command reads to the user, and the one rejection that is not an error.

/** A string as it is; an object's `message`; anything else in its string form. */
export function rejectionText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason !== null && typeof reason === "object" && "message" in reason) {
    return String((reason as { message: unknown }).message);
  }
  return String(reason);
}

/** A dismissed file dialog: the caller shows nothing. */
export function isCancelled(reason: unknown): boolean {
  return reason !== null && typeof reason === "object" && (reason as { code?: unknown }).code === "cancelled";
}
