// The real window against a development server on loopback (ZEPHLOR_DEV_URL given with
// a path, so only its origin counts): the window loads the server's page and lets it
// call commands; scripts can neither read nor write the clipboard, a click can copy but
// not read; window drags need a held button and start from its press.
// usage: node devpage_e2e.mjs <zephlor>
import { execFileSync, spawn } from "node:child_process";
import http from "node:http";
import { check, cleanup, endProgram, freshHome, startDesktop, startProgram, STATE_WAIT_MS, waitFor } from "./common.mjs";

const [programExe] = process.argv.slice(2);
const SCREEN = { width: 1600, height: 1000 };
const SECRET = "clipboard secret 4711";
const COPIED = "Zephlor 0.9.4";

// The page checks what a script may do on its own, then waits for real input: a click
// on the upper half copies, a press on the lower half starts a window drag.
const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>dev page</title>
<style>html,body{margin:0;height:100%} #copy{height:50%;width:100%} #drag{height:50%;background:#8ab}</style></head>
<body><button id="copy">copy</button><div id="drag"></div><script>
let next = 1;
const pending = new Map();
const ipc = window.__ZEPHLOR_IPC__;
ipc.attach((items) => { for (const it of items) if (it.k === "reply") { pending.get(it.id)?.(it); pending.delete(it.id); } });
const invoke = (cmd, args = {}) => new Promise((resolve) => {
  const id = next++;
  pending.set(id, (it) => resolve(it.ok ? "resolved" : "rejected: " + it.v));
  ipc.post(JSON.stringify({ id, cmd, args }));
});
const outcome = (promise, ms) => Promise.race([
  promise.then((v) => "done:" + (v ?? ""), (e) => "refused:" + e.name),
  new Promise((r) => setTimeout(() => r("pending"), ms)),
]);
const report = (body) => fetch("/report", { method: "POST", body: JSON.stringify(body) });
(async () => {
  const results = {};
  results.version = await invoke("__app:version");
  results.read = await outcome(navigator.clipboard.readText(), 1000);
  results.write = await outcome(navigator.clipboard.writeText("written by a script"), 1000);
  const area = document.createElement("textarea");
  area.value = "copied by a script";
  document.body.appendChild(area);
  area.select();
  results.execCopy = String(document.execCommand("copy"));
  area.remove();
  results.drag = await invoke("__window:start_dragging");
  results.resize = await invoke("__window:start_resize_dragging", { direction: "SouthEast" });
  await report({ phase: "load", results });
})();
document.getElementById("copy").addEventListener("click", async () => {
  const read = outcome(navigator.clipboard.readText(), 2000);
  await report({ phase: "click", result: await outcome(navigator.clipboard.writeText(${JSON.stringify(COPIED)}), 2000), read: await read });
});
document.getElementById("drag").addEventListener("mousedown", async (e) => {
  if (e.button === 0) await report({ phase: "drag", result: await invoke("__window:start_dragging") });
});
</script></body></html>`;

const reports = [];
const server = http.createServer((req, res) => {
  if (req.method === "POST" && req.url === "/report") {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      reports.push(JSON.parse(body));
      res.end();
    });
    return;
  }
  res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
  res.end(PAGE);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const devUrl = `http://127.0.0.1:${server.address().port}/some/path/index.html?from=test`;

const desktop = await startDesktop(SCREEN);
const { xvfb, env: xenv, xdotool, geometry } = desktop;
const clipboard = () => execFileSync("xclip", ["-o", "-selection", "clipboard"], { env: xenv, encoding: "utf8" });
const reportOf = (phase) => reports.find((r) => r.phase === phase);

// Something else owns the clipboard before the page starts.
const seed = spawn("xclip", ["-quiet", "-selection", "clipboard", "-i"], { env: xenv, stdio: ["pipe", "ignore", "ignore"] });
seed.stdin.end(SECRET);
await waitFor(async () => {
  try {
    return clipboard() === SECRET;
  } catch {
    return false;
  }
}, STATE_WAIT_MS, "the seeded clipboard");

const home = freshHome();
const program = startProgram(programExe, home, { DISPLAY: xvfb.display, ZEPHLOR_DEV_URL: devUrl });

try {
  await waitFor(async () => reportOf("load"), 30000, "the development server's page");
  const { results } = reportOf("load");
  check(results.version === "resolved", `the development server's page calls commands (${results.version})`);
  check(!results.read.startsWith("done"), `a script cannot read the clipboard (${results.read})`);
  check(!results.write.startsWith("done"), `a script cannot write the clipboard without a click (${results.write})`);
  check(results.execCopy === "false", `a script cannot copy by command without a click (${results.execCopy})`);
  check(clipboard() === SECRET, "the clipboard still holds what was there before");
  for (const op of ["drag", "resize"]) {
    check(results[op].startsWith("rejected: no mouse button"), `a window ${op} without a held button is refused (${results[op]})`);
  }

  const win = xdotool("search", "--sync", "--onlyvisible", "--name", "^Zephlor$").split("\n")[0];
  await waitFor(async () => geometry(win).width > 100, STATE_WAIT_MS, "the window's size");
  const g = geometry(win);
  xdotool("mousemove", String(g.x + g.width / 2), String(g.y + g.height / 4));
  xdotool("click", "1");
  await waitFor(async () => reportOf("click"), STATE_WAIT_MS, "the click's copy");
  check(reportOf("click").result.startsWith("done"), `a click may copy (${reportOf("click").result})`);
  // Only a paste the user makes lets the page read the clipboard, not any click.
  check(reportOf("click").read.startsWith("refused"), `a click does not let a script read the clipboard (${reportOf("click").read})`);
  await waitFor(async () => clipboard() === COPIED, STATE_WAIT_MS, "the copied text").then(
    () => check(true, "the click's text is on the clipboard"),
    () => check(false, `the click's text is on the clipboard (found ${JSON.stringify(clipboard())})`),
  );

  // A press on the drag area, held: the drag follows the pointer from where it was pressed.
  const from = { x: g.x + g.width / 2, y: g.y + (g.height * 3) / 4 };
  xdotool("mousemove", String(from.x), String(from.y));
  xdotool("mousedown", "1");
  await waitFor(async () => reportOf("drag"), STATE_WAIT_MS, "the drag's start");
  check(reportOf("drag").result === "resolved", `a held press starts the drag (${reportOf("drag").result})`);
  for (let step = 1; step <= 4; step++) {
    xdotool("mousemove", String(from.x - 30 * step), String(from.y - 20 * step));
    await new Promise((r) => setTimeout(r, 50));
  }
  xdotool("mouseup", "1");
  await waitFor(async () => geometry(win).x === g.x - 120 && geometry(win).y === g.y - 80, STATE_WAIT_MS, "the moved window").then(
    () => check(true, "the window moved with the pointer"),
    () => check(false, `the window moved with the pointer (from ${JSON.stringify(g)} to ${JSON.stringify(geometry(win))})`),
  );

  program.kill("SIGTERM");
  await program.ended(10000);
  check(program.exit?.code === 0, `the program ends with exit code 0 (got ${JSON.stringify(program.exit)})`);
} catch (e) {
  check(false, e.message);
} finally {
  await endProgram(program, home);
  seed.kill("SIGTERM");
  desktop.stop();
  server.close();
  cleanup(home);
}
