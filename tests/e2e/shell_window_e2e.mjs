// The real window on a small screen (1400x900) under Xvfb with a window manager: the
// first window fits the screen's work area; menu items pressed by hand (held 150 ms, or
// moved while held) do their work and never move the window; the title bar's drag area
// still moves it. The front end is the built one, served from a development server on
// loopback so that a small probe script added to its page can tell where the menus are
// and what is shown; it only reads the page.
// usage: node shell_window_e2e.mjs <zephlor> <front end dist folder>
import { check, cleanup, endProgram, freshHome, startDesktop, startProgram, STATE_WAIT_MS, waitFor } from "./common.mjs";
import { serveDist } from "./dist_server.mjs";

const [programExe, distDir] = process.argv.slice(2);
const SCREEN = { width: 1400, height: 900 };
const HOLD_MS = 150;

// Posts the menu items' centres, the shown page and whether the about dialog is open,
// whenever that changes.
const PROBE = `(() => {
  let last = "";
  const centre = (el) => { const r = el.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; };
  setInterval(() => {
    const items = {};
    for (const el of document.querySelectorAll('[role="menuitem"]')) items[el.textContent.trim()] = centre(el);
    const title = document.querySelector('[data-testid="window-title"]');
    const state = {
      items,
      title: title ? centre(title) : null,
      pages: [...document.querySelectorAll('[data-testid^="page-"]')].filter((el) => el.getClientRects().length > 0).map((el) => el.dataset.testid),
      about: document.querySelector('[data-testid="about-version"]') !== null,
      menu: document.querySelector('[role="menu"]') !== null,
    };
    const text = JSON.stringify(state);
    if (text !== last) { last = text; fetch("/__probe", { method: "POST", body: text }); }
  }, 50);
})();`;

let shown = null;
const server = await serveDist(distDir, PROBE, (state) => (shown = state));

const desktop = await startDesktop(SCREEN);
const { xvfb, env: xenv, xdotool, geometry } = desktop;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const same = (a, b) => a.x === b.x && a.y === b.y;
// The centre of the menu item whose text starts with `label`, once it is shown.
async function item(label) {
  await waitFor(async () => Object.keys(shown?.items ?? {}).some((k) => k.startsWith(label)), STATE_WAIT_MS, `the menu item ${label}`);
  return Object.entries(shown.items).find(([k]) => k.startsWith(label))[1];
}

const home = freshHome();
const program = startProgram(programExe, home, { DISPLAY: xvfb.display, ZEPHLOR_DEV_URL: server.url });

try {
  await waitFor(async () => shown?.title && shown.items["帮助"], 30000, "the shell's page");
  const win = xdotool("search", "--sync", "--onlyvisible", "--name", "^Zephlor$").split("\n")[0];
  await waitFor(async () => geometry(win).width > 100, STATE_WAIT_MS, "the window's size");
  const g = geometry(win);
  check(g.x >= 0 && g.y >= 0 && g.x + g.width <= SCREEN.width && g.y + g.height <= SCREEN.height,
    `the first window fits the ${SCREEN.width}x${SCREEN.height} screen (${g.width}x${g.height} at ${g.x},${g.y})`);

  const at = ([x, y], dx = 0, dy = 0) => [String(g.x + x + dx), String(g.y + y + dy)];
  const click = async (label) => {
    xdotool("mousemove", ...at(await item(label)));
    xdotool("click", "1");
  };
  const heldPress = async (point, move = null) => {
    xdotool("mousemove", ...at(point));
    xdotool("mousedown", "1");
    await sleep(HOLD_MS);
    if (move) {
      for (let step = 1; step <= 4; step++) {
        xdotool("mousemove", ...at(point, (move.x * step) / 4, (move.y * step) / 4));
        await sleep(30);
      }
    }
    xdotool("mouseup", "1");
  };
  const settled = async () => {
    await sleep(500);
    return geometry(win);
  };

  await click("文件");
  await heldPress(await item("设置"));
  await waitFor(async () => shown.pages.includes("page-settings"), STATE_WAIT_MS, "the settings page").then(
    () => check(true, "文件 → 设置 pressed for 150 ms opens the settings page"),
    (e) => check(false, `文件 → 设置 pressed for 150 ms: ${e.message} (${JSON.stringify(shown.pages)})`));
  check(same(await settled(), g), "the press on 设置 leaves the window where it was");

  await click("帮助");
  await heldPress(await item("关于 Zephlor"));
  await waitFor(async () => shown.about, STATE_WAIT_MS, "the about dialog").then(
    () => check(true, "帮助 → 关于 Zephlor pressed for 150 ms opens the about dialog"),
    (e) => check(false, `帮助 → 关于 Zephlor pressed for 150 ms: ${e.message}`));
  check(same(await settled(), g), "the press on 关于 Zephlor leaves the window where it was");
  xdotool("key", "Escape");
  await waitFor(async () => !shown.about, STATE_WAIT_MS, "the about dialog to close");

  await click("帮助");
  await heldPress(await item("使用说明"), { x: 100, y: 60 });
  check(same(await settled(), g), "pressing on 使用说明 and moving 100 px leaves the window where it was");
  if (shown.menu) xdotool("key", "Escape");
  await waitFor(async () => !shown.menu, STATE_WAIT_MS, "the menu to close");

  await heldPress(shown.title, { x: -100, y: 60 });
  // The window manager may hold the window a few pixels at the screen's edge on the way.
  const followed = ({ x, y }) => Math.abs(x - (g.x - 100)) <= 20 && Math.abs(y - (g.y + 60)) <= 20;
  await waitFor(async () => followed(geometry(win)), STATE_WAIT_MS, "the moved window").then(
    () => check(true, "a press on the title moved 100 px moves the window with it"),
    () => check(false, `a press on the title moves the window (from ${JSON.stringify(g)} to ${JSON.stringify(geometry(win))})`));

  program.kill("SIGTERM");
  await program.ended(10000);
  check(program.exit?.code === 0, `the program ends with exit code 0 (got ${JSON.stringify(program.exit)})`);
} catch (e) {
  check(false, e.message);
} finally {
  await endProgram(program, home);
  desktop.stop();
  server.close();
  cleanup(home);
}
