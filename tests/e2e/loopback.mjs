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
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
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
    /** The next chat completion answers with `text`. */
    reply: (text) => replies.push(text),
    /** Serves `body` at `path`. */
    put: (path, body, type = "application/octet-stream") =>
      files.set(path, { body: Buffer.isBuffer(body) ? body : Buffer.from(body), type }),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

function streamReply(res, text) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-store" });
  const chunk = (delta, finish = null) =>
    `data: ${JSON.stringify({ id: "c1", object: "chat.completion.chunk", model: "zephlor", choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
  res.write(chunk({ role: "assistant", content: text }));
  res.write(chunk({}, "stop"));
  res.end("data: [DONE]\n\n");
}
