// The shared fixture of the browser flows: one browser side per test file (WebKitGTK, the
// window's engine, or Chromium as a second opinion: ZEPHLOR_ENGINE=webkit|chromium), and
// per test a test host of its own (temporary home, simulated bridge with its fault
// scenario) with a page opened on it. The host and the page are given to the test
// together with what the host's stand-ins recorded.
//
// Environment: ZEPHLOR_TEST_HOST (the host program), ZEPHLOR_FRONTEND (the front end's
// folder, for its npm packages), ZEPHLOR_ARTIFACTS (where screenshots are kept),
// ZEPHLOR_ENGINE (webkit by default).
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { launchBrowser, engine } from "./browsers.mjs";
import { envWithHome, freshHome, processesWithHome, waitFor } from "./common.mjs";
import { startLoopback } from "./loopback.mjs";

const hostExe = process.env.ZEPHLOR_TEST_HOST;
const frontendDir = process.env.ZEPHLOR_FRONTEND;
if (!hostExe || !frontendDir) throw new Error("set ZEPHLOR_TEST_HOST and ZEPHLOR_FRONTEND");

export { engine };
export const artifactsDir = process.env.ZEPHLOR_ARTIFACTS ?? path.join(process.cwd(), "e2e-artifacts");

let browser = null;

// Tests of one file may run side by side: they share one launch.
function sharedBrowser() {
  browser ??= launchBrowser(frontendDir);
  return browser;
}

export async function closeBrowser() {
  const launched = browser;
  browser = null;
  await (await launched)?.close();
}

/** Starts a test host and returns it once it printed its address. */
export async function startHost({ fake = "1", env = {} } = {}) {
  const home = freshHome();
  const child = spawn(hostExe, ["--exit-on-stdin-eof"], {
    env: envWithHome(home, { FLOEFD_BRIDGE_FAKE: fake, ...env }),
    stdio: ["pipe", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  const lines = readline.createInterface({ input: child.stdout });
  const stdout = [];
  lines.on("line", (line) => stdout.push(line));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the test host printed no address\n${stderr}`)), 20000);
    lines.on("line", (line) => {
      const m = /^ZEPHLOR_TEST_HOST (\S+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on("exit", () => reject(new Error(`the test host ended early\n${stderr}`)));
  });
  const token = new URL(url).searchParams.get("token");
  const origin = new URL(url).origin;
  return {
    home,
    url,
    origin,
    token,
    pid: child.pid,
    stderr: () => stderr,
    /** The lines the host printed so far. */
    stdout: () => stdout,
    /** Resolves with the host's exit code when it ends. */
    exited,
    /** Posts to one of the host's test endpoints. */
    async control(pathname, body = {}) {
      const r = await fetch(`${origin}${pathname}`, {
        method: "POST",
        headers: { "content-type": "application/json", "x-zephlor-token": token },
        body: JSON.stringify(body),
      });
      const text = await r.text();
      if (!r.ok) throw new Error(`${pathname}: ${r.status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
    /** Whether the host's dispatcher knows `command`. */
    async hasCommand(command) {
      return (await this.control("/__test/has-command", { name: command })).has;
    },
    async stop() {
      child.stdin.end();
      const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r("timeout"), 10000))]);
      if (code === "timeout") child.kill("SIGKILL");
      await waitFor(async () => processesWithHome(home).length === 0, 5000, "no process left").catch(() => {});
      fs.rmSync(home, { recursive: true, force: true });
      return code;
    },
  };
}

/**
 * Runs `body({ page, host, loopback, errors })` with a fresh host whose site and AI
 * service are a loopback server, and a page opened on it. Options: `fake` (the bridge's
 * start scenario), `env`, `width`/`height` (the window), `colorScheme`, `storage`
 * (local-storage entries set before the page loads), `before({ host, loopback })` (runs
 * before the page opens), `wait` (false: do not wait for the shell to paint).
 */
export async function withShell(options, body) {
  const { page, release } = await (await sharedBrowser()).newPage({
    width: options.width ?? 1200,
    height: options.height ?? 800,
    colorScheme: options.colorScheme ?? "light",
  });
  let loopback = null;
  let host = null;
  let healthy = false;
  const errors = [];
  try {
    loopback = await startLoopback();
    host = await startHost({
      ...options,
      env: { ZEPHLOR_SITE_URL: loopback.base, ZEPHLOR_API_KEY: "loopback-key", ...options.env },
    });
    if (options.before) await options.before({ host, loopback });
    page.on("pageerror", (e) => errors.push(String(e)));
    if (options.storage) {
      // Another document of the origin writes the entries before the page loads.
      await page.goto(`${host.origin}/logo.svg`);
      await page.evaluate((entries) => {
        for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
      }, options.storage);
    }
    await page.goto(host.url);
    if (options.wait !== false) await page.getByTestId("shell").waitFor();
    await body({ page, host, loopback, errors });
    healthy = true;
  } catch (e) {
    if (host) e.message += `\n--- host stderr ---\n${host.stderr().slice(-4000)}`;
    throw e;
  } finally {
    await release({ healthy });
    await host?.stop();
    await loopback?.close();
  }
}

/** The text a copy put on the clipboard. */
export function clipboardText(page) {
  return engine === "webkit" ? page.clipboardText() : page.evaluate(() => navigator.clipboard.readText());
}

/** Puts a PNG image on the clipboard, as another program's copy does. */
export async function putImageOnClipboard(page, png) {
  if (engine === "webkit") return page.setClipboard(png, "image/png");
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  await page.evaluate(async (base64) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    await navigator.clipboard.write([new ClipboardItem({ "image/png": new Blob([bytes], { type: "image/png" }) })]);
  }, Buffer.from(png).toString("base64"));
}

/** The bridge state as the status bar shows it. */
export function bridgeLabel(page) {
  return page.locator("#bridge-state");
}

export async function screenshot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, name);
  await page.screenshot({ path: file });
  return file;
}
