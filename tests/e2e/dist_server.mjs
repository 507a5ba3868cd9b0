// The built front end served from a development server on loopback, for the real window
// (ZEPHLOR_DEV_URL), with a probe script added to its page. The probe only reads the page
// and posts what it sees to /__probe; each post is handed to `onProbe`.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml",
  ".png": "image/png", ".woff2": "font/woff2", ".json": "application/json", ".ico": "image/x-icon" };

/** Starts the server; its page's address and how to stop it. */
export async function serveDist(distDir, probe, onProbe) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    if (req.method === "POST" && url.pathname === "/__probe") {
      let body = "";
      req.on("data", (d) => (body += d));
      req.on("end", () => {
        onProbe(JSON.parse(body));
        res.end();
      });
      return;
    }
    if (url.pathname === "/__probe.js") {
      res.writeHead(200, { "content-type": "text/javascript" });
      res.end(probe);
      return;
    }
    const file = path.join(distDir, path.normalize(decodeURIComponent(url.pathname === "/" ? "/index.html" : url.pathname)));
    if (!file.startsWith(distDir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404);
      res.end();
      return;
    }
    let body = fs.readFileSync(file);
    if (file.endsWith("index.html")) body = String(body).replace("</head>", '<script src="/__probe.js"></script></head>');
    res.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    res.end(body);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}/index.html`, close: () => server.close() };
}
