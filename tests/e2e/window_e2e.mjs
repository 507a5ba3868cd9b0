// The real window under Xvfb with a window manager: the shell paints (its stylesheet
// applied, not just its markup) and the title bar's window buttons work through the
// framework layer: maximise, restore, close (the program then ends with exit code 0).
// usage: node window_e2e.mjs <zephlor>
import { execFileSync, spawn } from "node:child_process";
import { check, cleanup, endProgram, freshHome, startProgram, startXvfb, STATE_WAIT_MS, waitFor } from "./common.mjs";

const [programExe] = process.argv.slice(2);
const SCREEN = { width: 1600, height: 1000 };
const home = freshHome();
const started = [];

const xvfb = await startXvfb(SCREEN);
started.push({ kill: xvfb.stop });
const display = xvfb.display;
const xenv = { ...process.env, DISPLAY: display };
const wm = spawn("openbox", ["--sm-disable"], { env: xenv, stdio: "ignore" });
started.push(wm);

const xdotool = (...args) => execFileSync("xdotool", args, { env: xenv, encoding: "utf8" }).trim();

function geometry(win) {
  const out = Object.fromEntries(
    xdotool("getwindowgeometry", "--shell", win).split("\n").map((l) => l.split("=")),
  );
  return { x: +out.X, y: +out.Y, width: +out.WIDTH, height: +out.HEIGHT };
}

// Pixels of the screen, from xwd's image of the root window (little-endian BGR).
function pixels(points) {
  const b = execFileSync("xwd", ["-root", "-silent"], { env: xenv, maxBuffer: 64 << 20 });
  const headerSize = b.readUInt32BE(0);
  const bytesPerPixel = b.readUInt32BE(44) / 8;
  const bytesPerLine = b.readUInt32BE(48);
  const colours = b.readUInt32BE(76);
  return points.map(([x, y]) => {
    const at = headerSize + colours * 12 + y * bytesPerLine + x * bytesPerPixel;
    return [b[at + 2], b[at + 1], b[at]].join(",");
  });
}

const program = startProgram(programExe, home, { DISPLAY: display, ZEPHLOR_STARTUP_TRACE: "1" });

try {
  await waitFor(async () => program.err.includes("[startup] first command"), 30000, "the shell's first command");
  const win = xdotool("search", "--sync", "--onlyvisible", "--name", "^Zephlor$").split("\n")[0];
  await waitFor(async () => geometry(win).width > 100, STATE_WAIT_MS, "the window's size");
  const normal = geometry(win);
  check(normal.width < SCREEN.width && normal.height < SCREEN.height, `the window opens unmaximised (${normal.width}x${normal.height})`);

  // Styled: the sidebar in the panel colour, the page beside it in white, the title bar
  // in the panel colour. Unstyled markup would leave all three white.
  const samples = () =>
    pixels([
      [normal.x + 200, normal.y + normal.height - 200],
      [normal.x + normal.width - 100, normal.y + normal.height - 200],
      [normal.x + 300, normal.y + 30],
    ]);
  let seen = [];
  const styled = await waitFor(async () => {
    seen = samples();
    return seen[0] === seen[2] && seen[0] !== seen[1] && seen[1] === "255,255,255";
  }, 10000, "the styled shell").then(() => true, () => false);
  check(styled, `the shell is painted with its stylesheet (sidebar, page, title bar: ${seen.join(" / ")})`);

  const clickTitleButton = (fromRight) => {
    const g = geometry(win);
    xdotool("mousemove", String(g.x + g.width - fromRight), String(g.y + 20));
    xdotool("click", "1");
  };
  const maximised = async (want) =>
    waitFor(async () => {
      const g = geometry(win);
      return (g.width === SCREEN.width && g.height === SCREEN.height) === want;
    }, STATE_WAIT_MS, want ? "the maximised window" : "the restored window");

  clickTitleButton(66);
  await maximised(true).then(() => check(true, "最大化 maximises the window"), (e) => check(false, e.message));
  clickTitleButton(66);
  await maximised(false).then(() => check(true, "还原 restores the window"), (e) => check(false, e.message));
  const restored = geometry(win);
  check(restored.width === normal.width && restored.height === normal.height, "the restored window has its former size");

  clickTitleButton(22);
  await program.ended(10000);
  check(program.exit?.code === 0, `关闭 ends the program with exit code 0 (got ${JSON.stringify(program.exit)})`);
} catch (e) {
  check(false, e.message);
} finally {
  await endProgram(program, home);
  for (const p of started.reverse()) p.kill("SIGTERM");
  cleanup(home);
}
