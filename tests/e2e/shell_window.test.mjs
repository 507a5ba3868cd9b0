// The shell's frame with real pointer input: menu items pressed the way a hand presses
// them (held, or moved while held) never start a window drag and do their work, the
// drag area still starts one; the open model stays shown while a bridge call runs; the
// sidebar keeps its width in pixels across a restart at another window size; the update
// dialog's texts stay inside it.
import assert from "node:assert/strict";
import { after, describe, test } from "node:test";
import { waitFor } from "./common.mjs";
import { closeBrowser, engine, withShell } from "./harness.mjs";

after(closeBrowser);

const HOLD_MS = 150;

const commands = async (host) => (await host.control("/__test/command-log")).commands.map((c) => c.cmd);
const drags = async (host) => (await commands(host)).filter((c) => c === "__window:start_dragging").length;

async function centre(locator) {
  await locator.waitFor();
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };
  });
}

/** A primary press on `locator` held `ms`, moved by `by` while held, then released. */
async function heldPress(page, locator, { ms = HOLD_MS, by = null } = {}) {
  const { x, y } = await centre(locator);
  if (engine === "webkit") {
    const origin = page.mouse.origin;
    let actions = page.actions().move({ x, y, origin }).press().pause(ms);
    if (by) actions = actions.move({ x: x + by.x, y: y + by.y, origin, duration: 100 });
    await page.perform(actions.release());
    return;
  }
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.waitForTimeout(ms);
  if (by) await page.mouse.move(x + by.x, y + by.y, { steps: 5 });
  await page.mouse.up();
}

async function openMenu(page, top) {
  await page.getByRole("menuitem", { name: top }).click();
  await page.getByRole("menu").waitFor();
}

describe("menus and the drag area", { concurrency: true }, () => {
  test("menu items pressed for 150 ms do their work and start no window drag", async () => {
    await withShell({}, async ({ page, host }) => {
      await openMenu(page, "文件");
      await heldPress(page, page.getByRole("menuitem", { name: "设置" }));
      await page.getByTestId("page-settings").waitFor();

      await openMenu(page, "帮助");
      await heldPress(page, page.getByRole("menuitem", { name: "关于 Zephlor" }));
      await page.getByTestId("about-version").waitFor();
      assert.equal(await drags(host), 0, `the command log: ${(await commands(host)).join(", ")}`);
    });
  });

  test("pressing and moving on a menu item starts no window drag; the title still drags", async () => {
    await withShell({}, async ({ page, host }) => {
      await openMenu(page, "帮助");
      await heldPress(page, page.getByRole("menuitem", { name: "使用说明" }), { by: { x: 100, y: 40 } });
      // The press never left the menu's layer: the menu either ran the item or stayed.
      assert.equal(await drags(host), 0, `the command log: ${(await commands(host)).join(", ")}`);
      await page.keyboard.press("Escape");
      await page.getByRole("menu").waitFor({ state: "detached" });

      await heldPress(page, page.getByTestId("window-title"));
      await waitFor(async () => (await drags(host)) === 1, 5000, "a press on the title bar's drag area to start the window drag");
    });
  });
});

describe("the open model while the bridge works", () => {
  test("the title and the status bar keep the model during a tool call", async () => {
    await withShell({}, async ({ page, host }) => {
      await page.locator('#bridge-state[data-state="attached"]').waitFor({ timeout: 15000 });
      const document = await page.getByTestId("open-document").textContent();
      const title = await page.getByTestId("window-title").textContent();
      assert.notEqual(document, "未打开模型");

      await host.control("/__test/bridge-control", { action: "hang", method: "tool.call" });
      const call = host.control("/__test/bridge-tool", { name: "get_default_solid" });
      await page.locator('#bridge-state[data-state="busy"]').waitFor({ timeout: 15000 });
      assert.equal(await page.getByTestId("open-document").textContent(), document);
      assert.equal(await page.getByTestId("window-title").textContent(), title);

      await host.control("/__test/bridge-control", { action: "clear" });
      await call;
      await page.locator('#bridge-state[data-state="attached"]').waitFor({ timeout: 15000 });
      assert.equal(await page.getByTestId("open-document").textContent(), document);
    });
  });
});

describe("sidebar width across restarts", { concurrency: true }, () => {
  const sidebarWidth = (page) => page.locator("#sidebar").evaluate((el) => Math.round(el.getBoundingClientRect().width));
  const storedLayout = (page) => page.evaluate(() => localStorage.getItem("zephlor:app-layout"));

  test("a sidebar of 240 px comes back at 240 px in a wider window", async () => {
    await withShell({ width: 1000 }, async ({ page, host }) => {
      assert.equal(await sidebarWidth(page), 240);
      await page.waitForFunction(() => localStorage.getItem("zephlor:app-layout") !== null);
      // Closed, and opened again in a wider window.
      await page.goto(`${host.origin}/logo.svg`);
      await page.setViewportSize({ width: 1600, height: 800 });
      await page.goto(host.url);
      await page.getByTestId("shell").waitFor();
      assert.equal(await sidebarWidth(page), 240, `stored ${await storedLayout(page)}`);
      assert.deepEqual(JSON.parse(await storedLayout(page)), { sidebar: "240px" });
    });
  });

  test("widening the window keeps the sidebar's width", async () => {
    await withShell({ width: 1000 }, async ({ page }) => {
      assert.equal(await sidebarWidth(page), 240);
      await page.setViewportSize({ width: 1600, height: 800 });
      await page.waitForFunction(() => innerWidth === 1600);
      assert.equal(await sidebarWidth(page), 240);
      assert.deepEqual(JSON.parse(await storedLayout(page)), { sidebar: "240px" });
    });
  });

  test("a layout stored in percent by an older build is read at the window's width", async () => {
    const storage = { "zephlor:app-layout": JSON.stringify({ sidebar: 25, main: 75 }) };
    await withShell({ width: 1200, storage }, async ({ page }) => {
      assert.equal(await sidebarWidth(page), 300);
      await page.waitForFunction(() => localStorage.getItem("zephlor:app-layout") === '{"sidebar":"300px"}');
    });
  });
});

describe("update dialog", { concurrency: true }, () => {
  // Paragraphs of the dialog that run past its padding.
  const overflowing = (page) =>
    page.getByTestId("update-dialog").evaluate((body) => {
      const box = body.getBoundingClientRect();
      return [...body.querySelectorAll("p")]
        .filter((p) => p.scrollWidth > p.clientWidth + 1 || p.getBoundingClientRect().right > box.right + 1)
        .map((p) => p.textContent);
    });

  test("the installer's size keeps number and unit together", async () => {
    const before = ({ host }) => host.control("/__test/release", { version: "9.9.9", size: 3 * 1048576 });
    await withShell({ before }, async ({ page }) => {
      // The check after start-up opens the dialog for the published release.
      const dialog = page.getByTestId("update-dialog");
      await dialog.getByText("有新版本 9.9.9").waitFor({ timeout: 15000 });
      const line = await dialog.getByText("当前版本：").innerText();
      assert.match(line, /（3\u00a0MB）/, line);
      assert.deepEqual(await overflowing(page), []);
    });
  });

  test("a failed check's long address stays inside the dialog", async () => {
    await withShell({}, async ({ page, host }) => {
      if (!(await host.hasCommand("update_check"))) return;
      // Nothing published: the check fails and the dialog shows why.
      await openMenu(page, "帮助");
      await page.getByRole("menuitem", { name: "检查更新…" }).click();
      const error = page.getByTestId("update-dialog").locator("p.text-danger");
      await error.waitFor();
      // The same paragraph holding an address longer than the dialog is wide.
      const address = `https://releases.example.com/zephlor/${"0123456789abcdef".repeat(8)}/latest.json`;
      await error.evaluate((p, text) => (p.textContent = `无法检查更新：${text}`), address);
      assert.deepEqual(await overflowing(page), []);
    });
  });
});
