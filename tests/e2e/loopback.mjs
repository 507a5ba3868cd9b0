// The loopback server that stands in for the maker's site in the browser flows: the AI
// gateway's chat completions (streamed, answering from a script), the connection test's
// address, and whatever files a test puts on it (an update manifest, an installer).
// Every request is recorded.
import http from "node:http";

export async function startLoopback() {
  const requests = [];
  const files = new Map();
  const replies = [];
  const server = http.createServer((req, res) => {
    // Chunks are joined before decoding: a character split across two chunks stays whole.
    const chunks = [];
    req.on("data", (d) => chunks.push(d));
    req.on("end", () => {
      const body = Buffer.concat(chunks).toString("utf8");
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      if (req.method === "POST" && req.url.endsWith("/chat/completions")) return streamReply(res, replies.shift() ?? "好的。");
      const file = files.get(req.url.split("?")[0]);
      if (file) {
        res.writeHead(200, { "content-type": file.type, "content-length": file.body.length });
        return res.end(file.body);
      }
      res.writeHead(req.url === "/" ? 200 : 404, { "content-type": "text/plain" });
      res.end(req.url === "/" ? "ok" : "not found");
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    requests,
    /**
     * The next chat completion answers with `script`: a text, or an object with `content`
     * (streamed in `pieces` chunks), `tool_calls` ([{name, arguments}]) and `holdMs` (a
     * pause before the answer ends, for cancelling mid-answer).
     */
    reply: (script) => replies.push(script),
    /** The bodies of the chat completion requests, parsed. */
    completions: () =>
      requests.filter((r) => r.method === "POST" && r.url.endsWith("/chat/completions")).map((r) => JSON.parse(r.body)),
    /** Serves `body` at `path`. */
    put: (path, body, type = "application/octet-stream") =>
      files.set(path, { body: Buffer.isBuffer(body) ? body : Buffer.from(body), type }),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

function streamReply(res, script) {
  const { content = "", tool_calls: calls = [], pieces = 1, holdMs = 0 } =
    typeof script === "string" ? { content: script } : script;
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-store" });
  const chunk = (delta, finish = null) =>
    `data: ${JSON.stringify({ id: "c1", object: "chat.completion.chunk", model: "zephlor", choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
  const size = Math.max(1, Math.ceil(content.length / pieces));
  res.write(chunk({ role: "assistant", content: content.slice(0, size) }));
  for (let at = size; at < content.length; at += size) res.write(chunk({ content: content.slice(at, at + size) }));
  calls.forEach((call, index) =>
    res.write(chunk({ tool_calls: [{ index, id: `call_${index}_${call.name}`, type: "function",
                                     function: { name: call.name, arguments: JSON.stringify(call.arguments ?? {}) } }] })));
  const finish = () => {
    if (res.destroyed) return;
    res.write(chunk({}, calls.length ? "tool_calls" : "stop"));
    res.end("data: [DONE]\n\n");
  };
  if (holdMs > 0) setTimeout(finish, holdMs);
  else finish();
}
