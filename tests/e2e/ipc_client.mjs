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

// The event stream on a connection of its own too: a pooled connection that the host had
// just closed for being idle failed the stream's request with "other side closed".
function openStream(url) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { agent: false }, (res) => {
      if (res.statusCode !== 200) {
        res.resume();
        reject(new Error(`event stream refused: ${res.statusCode}`));
        return;
      }
      const stream = {
        body: res,
        closed: false,
        close: () => {
          stream.closed = true;
          req.destroy();
        },
      };
      resolve(stream);
    });
    req.on("error", reject);
  });
}

// Cuts the stream's text into its blocks (ended by a blank line), looking at each read's
// text once: a reply of a megabyte comes in a dozen reads, and searching the whole buffer
// again at every read cost the square of the reply's length.
export function blockReader() {
  let pieces = []; // the text since the last block's end
  const open = () => pieces.length > 0 && pieces.at(-1).endsWith("\n");
  /** The blocks that `text` completes, in order. */
  return (text) => {
    const blocks = [];
    let from = 0;
    // A "\n\n" split between two reads.
    if (open() && text.startsWith("\n")) {
      blocks.push(pieces.join("").slice(0, -1));
      pieces = [];
      from = 1;
    }
    let cut;
    while ((cut = text.indexOf("\n\n", from)) >= 0) {
      pieces.push(text.slice(from, cut));
      blocks.push(pieces.join(""));
      pieces = [];
      from = cut + 2;
    }
    if (from < text.length) pieces.push(text.slice(from));
    return blocks;
  };
}

export async function connectIpc(host) {
  const client = crypto.randomUUID();
  const pending = new Map();
  const channels = new Map();
  const stream = await openStream(`${host.origin}/__ipc/events?client=${client}&token=${host.token}`);
  const decoder = new TextDecoder();
  let ready;
  const hello = new Promise((r) => (ready = r));
  void (async () => {
    const blocks = blockReader();
    try {
      for await (const value of stream.body) {
        for (const block of blocks(decoder.decode(value, { stream: true }))) {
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
    } catch (e) {
      if (!stream.closed) throw e;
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
    close: () => stream.close(),
  };
}

