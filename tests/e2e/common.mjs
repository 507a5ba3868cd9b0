// Helpers shared by the end-to-end checks: a throw-away home, and the processes that
// were started with it.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export function freshHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "zephlor-e2e-"));
  fs.mkdirSync(path.join(home, "data"));
  return home;
}

export function envWithHome(home, extra = {}) {
  return {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    XDG_RUNTIME_DIR: "",
    FLOEFD_BRIDGE_FAKE: "1",
    ...extra,
  };
}

// Processes (other than Xvfb) whose environment carries this home: whatever we started.
export function processesWithHome(home) {
  const found = [];
  for (const pid of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const env = fs.readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      if (!env.includes(`HOME=${home}`)) continue;
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").replace(/\0/g, " ").trim();
      if (/Xvfb|xvfb-run|xauth/.test(cmd)) continue;
      found.push(`${pid}: ${cmd}`);
    } catch {
      // gone already, or not ours to read
    }
  }
  return found;
}

/** How long a check waits for a state: long enough for a loaded machine, it only ends a hung run. */
export const STATE_WAIT_MS = 20000;

export async function waitFor(predicate, ms, what) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

export function check(cond, message) {
  if (!cond) {
    console.error(`FAIL: ${message}`);
    process.exitCode = 1;
    return false;
  }
  console.log(`ok: ${message}`);
  return true;
}

export function cleanup(home) {
  fs.rmSync(home, { recursive: true, force: true });
}

// A private X server; resolves once it accepts clients.
export function startXvfb({ width, height }) {
  return new Promise((resolve, reject) => {
    const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    });
    xvfb.stdio[3].once("data", (d) => resolve({ display: `:${String(d).trim()}`, stop: () => xvfb.kill("SIGTERM") }));
    xvfb.once("exit", () => reject(new Error("Xvfb ended")));
  });
}

// The desktop program started with this home; its standard error is kept for the checks.
export function startProgram(programExe, home, env = {}) {
  const child = spawn(programExe, [], { env: envWithHome(home, env), stdio: ["ignore", "ignore", "pipe"] });
  const program = {
    err: "",
    exit: null, // { code, sig } once it has ended
    kill: (signal) => child.kill(signal),
    // Resolves once the program has ended, or after `ms`.
    ended: (ms) => Promise.race([exited, new Promise((r) => setTimeout(r, ms))]),
  };
  child.stderr.on("data", (d) => (program.err += d));
  const exited = new Promise((resolve) => child.on("exit", (code, sig) => resolve((program.exit = { code, sig }))));
  return program;
}

// After the checks: kills the program if it is still running and checks it left nothing
// behind. The web view's own processes notice the end of the program by themselves, which
// takes a while on a busy machine; the bridge is stopped before the exit.
export async function endProgram(program, home, label = "") {
  if (program.exit === null) program.kill("SIGKILL");
  check(!processesWithHome(home).some((p) => p.includes("floefd-bridge")), `${label}no bridge process left behind`);
  await waitFor(async () => processesWithHome(home).length === 0, 20000, "no process left").catch(() => {});
  const left = processesWithHome(home);
  check(left.length === 0, `${label}no process left behind ${left.join("; ")}`);
  if (process.exitCode) console.error(program.err);
}

// An X session for a real-window check: Xvfb, openbox as the window manager, xdotool on
// its display and the geometry of a window. `stop()` ends the manager and the display.
export async function startDesktop(screen) {
  const xvfb = await startXvfb(screen);
  const env = { ...process.env, DISPLAY: xvfb.display };
  const wm = spawn("openbox", ["--sm-disable"], { env, stdio: "ignore" });
  const xdotool = (...args) => execFileSync("xdotool", args, { env, encoding: "utf8" }).trim();
  const geometry = (win) => {
    const out = Object.fromEntries(xdotool("getwindowgeometry", "--shell", win).split("\n").map((l) => l.split("=")));
    return { x: +out.X, y: +out.Y, width: +out.WIDTH, height: +out.HEIGHT };
  };
  const stop = () => {
    wm.kill("SIGTERM");
    xvfb.stop();
  };
  return { xvfb, env, xdotool, geometry, stop };
}
