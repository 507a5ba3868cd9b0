// The baseline page: one paragraph, then one command after its first paint, as the
// shell sends its first command after its own first paint.
requestAnimationFrame(() =>
  setTimeout(() => window.__ZEPHLOR_IPC__.post(JSON.stringify({ id: 1, cmd: "bridge_status", args: {} })), 0),
);
