// Starts the test window (the desktop program's start-up and window opening the
// self-check page) under Xvfb with the simulated bridge and lets the page check the
// transport (policy header enforced, a command round trip, channel order before the
// reply, bridge-state events). The page then closes the window; the program must end
// with exit code 0 and leave no bridge process behind.
// usage: node desktop_e2e.mjs <zephlor_test_window>
import { spawn } from "node:child_process";
import { check, cleanup, envWithHome, freshHome, processesWithHome, STATE_WAIT_MS, waitFor } from "./common.mjs";

const [programExe] = process.argv.slice(2);
const home = freshHome();
const child = spawn("xvfb-run", ["-a", "-s", "-screen 0 1600x1000x24", programExe], {
  env: envWithHome(home),
  stdio: ["ignore", "pipe", "pipe"],
});
let out = "";
let err = "";
child.stdout.on("data", (d) => (out += d));
child.stderr.on("data", (d) => (err += d));
let sawBridge = false;
const watcher = setInterval(() => {
  if (processesWithHome(home).some((p) => p.includes("floefd-bridge"))) sawBridge = true;
}, 100);
const code = await new Promise((resolve) => {
  const timer = setTimeout(() => {
    child.kill("SIGTERM");
    resolve("timeout");
  }, 60000);
  child.on("exit", (c) => {
    clearTimeout(timer);
    resolve(c);
  });
});
clearInterval(watcher);

const line = out.split("\n").find((l) => l.startsWith("SELFTEST "));
if (check(line !== undefined, "the page reported its self-check")) {
  const result = JSON.parse(line.slice("SELFTEST ".length));
  for (const c of result.checks) check(c.ok, `page self-check ${c.name}: ${c.detail}`);
}
check(sawBridge, "the simulated bridge process was running");
check(!/\[bridge\]/.test(err), "the bridge started without a start-up error");
check(code === 0, `closing the window ends the program with exit code 0 (got ${code})`);
await waitFor(async () => processesWithHome(home).length === 0, STATE_WAIT_MS, "no process left").catch(() => {});
const left = processesWithHome(home);
check(left.length === 0, `no process left behind ${left.join("; ")}`);
if (process.exitCode) console.error(err);
cleanup(home);
