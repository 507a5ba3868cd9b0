/** The look of a one-line text field; callers add its width and padding. */
export const TEXT_INPUT =
  "h-8 rounded-md border border-border bg-bg text-sm outline-none focus-visible:ring-2 focus-visible:ring-accent/60";
