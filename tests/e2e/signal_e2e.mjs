// SIGTERM and SIGINT end the desktop program through its shut-down, as closing the
// window does: exit code 0 and no bridge process left behind.
// usage: node signal_e2e.mjs <zephlor>
import { check, cleanup, endProgram, freshHome, processesWithHome, startProgram, startXvfb, waitFor } from "./common.mjs";

const [programExe] = process.argv.slice(2);
const xvfb = await startXvfb({ width: 1600, height: 1000 });

for (const signal of ["SIGTERM", "SIGINT"]) {
  const home = freshHome();
  const program = startProgram(programExe, home, { DISPLAY: xvfb.display, ZEPHLOR_STARTUP_TRACE: "1" });
  try {
    await waitFor(async () => program.err.includes("[startup] first command"), 90000, "the page's first command");
    await waitFor(async () => processesWithHome(home).some((p) => p.includes("floefd-bridge")), 10000, "the bridge");
    program.kill(signal);
    await program.ended(10000);
    check(program.exit?.code === 0, `${signal} ends the program with exit code 0 (got ${JSON.stringify(program.exit)})`);
  } catch (e) {
    check(false, `${signal}: ${e.message}`);
  } finally {
    await endProgram(program, home, `${signal}: `);
    cleanup(home);
  }
}
xvfb.stop();
