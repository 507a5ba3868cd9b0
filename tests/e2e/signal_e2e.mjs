// SIGTERM and SIGINT end the desktop program through its shut-down, as closing the
// window does: exit code 0 and no bridge process left behind.
// usage: node signal_e2e.mjs <zephlor>
import { spawn } from "node:child_process";
import { check, cleanup, envWithHome, freshHome, processesWithHome, startXvfb, waitFor } from "./common.mjs";

const [programExe] = process.argv.slice(2);
const xvfb = await startXvfb({ width: 1600, height: 1000 });

for (const signal of ["SIGTERM", "SIGINT"]) {
  const home = freshHome();
  const child = spawn(programExe, [], {
    env: envWithHome(home, { DISPLAY: xvfb.display, ZEPHLOR_STARTUP_TRACE: "1" }),
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  let exit = null;
  const exited = new Promise((resolve) => child.on("exit", (code, sig) => resolve((exit = { code, sig }))));
  try {
    await waitFor(async () => err.includes("[startup] first command"), 30000, "the page's first command");
    await waitFor(async () => processesWithHome(home).some((p) => p.includes("floefd-bridge")), 10000, "the bridge");
    child.kill(signal);
    await Promise.race([exited, new Promise((r) => setTimeout(r, 10000))]);
    check(exit?.code === 0, `${signal} ends the program with exit code 0 (got ${JSON.stringify(exit)})`);
  } catch (e) {
    check(false, `${signal}: ${e.message}`);
  } finally {
    if (exit === null) child.kill("SIGKILL");
    // The web view's own processes notice the end of the program by themselves, which
    // takes a while on a busy machine; the bridge is stopped before the exit.
    check(!processesWithHome(home).some((p) => p.includes("floefd-bridge")), `${signal}: no bridge process left behind`);
    await waitFor(async () => processesWithHome(home).length === 0, 20000, "no process left").catch(() => {});
    const left = processesWithHome(home);
    check(left.length === 0, `${signal}: no process left behind ${left.join("; ")}`);
    if (process.exitCode) console.error(err);
    cleanup(home);
  }
}
xvfb.stop();
