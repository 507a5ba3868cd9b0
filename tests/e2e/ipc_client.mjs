// A command client of the test host for the test itself (not the page): the same event
// stream and call endpoint the page uses, so a test can prepare the back end's state,
// for example a stored conversation, before it opens the page.
import crypto from "node:crypto";
import http from "node:http";

// Each call on a connection of its own: a kept-alive connection that the host closes as the
// next call goes out loses that call.
function post(url, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method: "POST", headers, agent: false }, (res) => {
      res.resume();
      res.on("end", () => (res.statusCode < 300 ? resolve() : reject(new Error(`call refused: ${res.statusCode}`))));
    });
    req.on("error", reject);
    req.end(body);
  });
}

export async function connectIpc(host) {
  const client = crypto.randomUUID();
  const pending = new Map();
  const channels = new Map();
  const controller = new AbortController();
  const response = await fetch(`${host.origin}/__ipc/events?client=${client}&token=${host.token}`, { signal: controller.signal });
  if (!response.ok) throw new Error(`event stream refused: ${response.status}`);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let ready;
  const hello = new Promise((r) => (ready = r));
  void (async () => {
    let buffer = "";
    for (;;) {
      const { value, done } = await reader.read().catch(() => ({ done: true }));
      if (done) return;
      buffer += decoder.decode(value, { stream: true });
      let cut;
      while ((cut = buffer.indexOf("\n\n")) >= 0) {
        const block = buffer.slice(0, cut);
        buffer = buffer.slice(cut + 2);
        if (block.startsWith("event: hello")) ready();
        // A long event comes in several data lines, joined with line feeds.
        const lines = block.split("\n").filter((l) => l.startsWith("data: "));
        if (lines.length === 0 || block.startsWith("event:")) continue;
        for (const item of JSON.parse(lines.map((l) => l.slice(6)).join("\n"))) {
          if (item.k === "reply") pending.get(item.id)?.(item);
          if (item.k === "ch") channels.get(item.ch)?.push(item.v);
        }
      }
    }
  })();
  await hello;
  let nextId = 1;
  return {
    /** Calls `cmd`; resolves with the reply, rejects with the rejection value. */
    call(cmd, args = {}) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, (item) => (item.ok ? resolve(item.v) : reject(item.v)));
        post(`${host.origin}/__ipc/call`,
          { "content-type": "application/json", "x-zephlor-token": host.token, "x-zephlor-client": client },
          JSON.stringify({ id, cmd, args })).catch((e) => {
          pending.delete(id);
          reject(e);
        });
      });
    },
    /** A channel argument whose messages collect in the returned list. */
    channel() {
      const id = 1000000 + nextId++;
      const messages = [];
      channels.set(id, messages);
      return { arg: `__CHANNEL__:${id}`, messages };
    },
    close: () => controller.abort(),
  };
}

