// The shell against the simulated bridge's fault injection and the host's scripted
// desktop services: each bridge state with its buttons, reconnect and restart, the
// model-file menu with chosen and dismissed dialogs, and the about dialog's website.
import assert from "node:assert/strict";
import { after, describe, test } from "node:test";
import { waitFor } from "./common.mjs";
import { closeBrowser, startHost, withShell } from "./harness.mjs";

// Flows whose back ends land separately run once their commands are there.
const probe = await startHost({});
const missing = {};
for (const command of ["bridge_attach", "document_open", "document_save", "open_website", "update_check"]) {
  if (!(await probe.hasCommand(command))) missing[command] = `${command} is not in this build`;
}
await probe.stop();

after(closeBrowser);

// Bridge time-outs at 2 % of their length: a hung call turns the state stuck in 0.6 s.
const FAST = { env: { ZEPHLOR_TEST_TIMEOUT_SCALE: "0.02" } };

const state = (page, s) => page.locator(`#bridge-state[data-state="${s}"]`).waitFor({ timeout: 15000 });
const toast = (page, title) => page.locator("[data-sonner-toast]").filter({ hasText: title });
const toastCount = (page) => page.locator("[data-sonner-toast]").count();

async function menu(page, top, item) {
  await page.getByRole("menuitem", { name: top }).click();
  await page.getByRole("menuitem", { name: item }).click();
}

describe("bridge states", { concurrency: true }, () => {
  test("a hung call shows 无响应 with its hint; restart brings the bridge back", async () => {
    await withShell(FAST, async ({ page, host }) => {
      await state(page, "attached");
      await host.control("/__test/bridge-control", { action: "hang", method: "tool.call" });
      await host.control("/__test/bridge-control", { action: "hang", method: "ping" });
      await host.control("/__test/bridge-tool", { name: "get_default_solid" });
      await state(page, "stuck");
      assert.equal(await page.locator("#bridge-state").textContent(), "无响应");
      assert.notEqual((await page.locator("#bridge-detail").textContent()).trim(), "");
      assert.equal(await page.getByTestId("reconnect").isDisabled(), true);
      await page.getByTestId("restart").click();
      await state(page, "attached");
      assert.equal(await page.getByTestId("restart").count(), 0);
      assert.equal(await toastCount(page), 0, "a successful restart shows nothing");
    });
  });

  test("a bridge that exits shows 桥接程序出错; the FLOEFD menu restarts it", async () => {
    await withShell({}, async ({ page, host }) => {
      await state(page, "attached");
      await host.control("/__test/bridge-control", { action: "exit", code: 3 });
      await state(page, "failed");
      assert.equal(await page.locator("#bridge-state").textContent(), "桥接程序出错");
      assert.equal(await page.getByTestId("restart").count(), 1);
      await menu(page, "FLOEFD", "重启桥接程序");
      await state(page, "attached");
    });
  });

  test("FLOEFD going away shows 未连接; reconnect attaches again with a toast", { skip: missing.bridge_attach }, async () => {
    await withShell({}, async ({ page, host }) => {
      await state(page, "attached");
      const document = await page.getByTestId("open-document").textContent();
      await host.control("/__test/bridge-control", { action: "floefd_quit" });
      await state(page, "detached");
      assert.equal(await page.locator("#bridge-state").textContent(), "未连接");
      assert.equal(await page.getByTestId("open-document").textContent(), "未打开模型");

      await page.getByTestId("reconnect").click();
      await toast(page, "无法连接到 FLOEFD").waitFor();

      await host.control("/__test/bridge-control", { action: "floefd_start" });
      await menu(page, "FLOEFD", "重新连接");
      const done = toast(page, "已连接到 FLOEFD");
      await done.waitFor();
      assert.match(await done.innerText(), new RegExp(document.split(/[\\/]/).pop().replace(".", "\\.")));
      await state(page, "attached");
    });
  });
});

describe("model-file menu", { concurrency: true }, () => {
  test("dismissed open and save-as dialogs show nothing", { skip: missing.document_open }, async () => {
    await withShell({}, async ({ page, host }) => {
      await state(page, "attached");
      await host.control("/__test/dialogs", { answers: [null, null] });
      await menu(page, "文件", "打开模型…");
      await menu(page, "文件", "另存为…");
      await waitFor(async () => (await host.control("/__test/records")).dialogs.length === 2, 5000, "both dialogs");
      await page.waitForTimeout(300);
      assert.equal(await toastCount(page), 0);
      const { dialogs } = await host.control("/__test/records");
      assert.deepEqual(dialogs.map((d) => d.mode), ["open_file", "save_file"]);
    });
  });

  test("save, close and a failed open show their toasts", { skip: missing.document_save }, async () => {
    await withShell({}, async ({ page, host }) => {
      await state(page, "attached");
      await menu(page, "文件", "保存");
      await toast(page, "模型已保存").waitFor();
      await menu(page, "文件", "关闭模型");
      await toast(page, "模型已关闭").waitFor();
      await page.getByTestId("open-document").filter({ hasText: "未打开模型" }).waitFor();
      await host.control("/__test/dialogs", { answers: [`${host.home}/no-such-model.asm`] });
      await menu(page, "文件", "打开模型…");
      const failed = toast(page, "无法打开模型");
      await failed.waitFor();
      assert.ok((await failed.innerText()).length > "无法打开模型".length, "the rejection text is shown");
    });
  });

  test("the about dialog opens the site", { skip: missing.open_website }, async () => {
    await withShell({}, async ({ page, host, loopback }) => {
      await menu(page, "帮助", "关于 Zephlor");
      await page.getByRole("button", { name: "访问官网" }).click();
      await waitFor(async () => (await host.control("/__test/records")).opened.length > 0, 5000, "the opener");
      const { opened } = await host.control("/__test/records");
      assert.equal(opened.length, 1);
      assert.ok(opened[0].startsWith(loopback.base), opened[0]);
    });
  });
});

describe("update dialog", { concurrency: true }, () => {
  const noUpdates = missing.update_check && "the update back end is not in this build";
  const SIZE = 3 * 1048576;

  test("without the update back end the dialog shows the rejection", { skip: !missing.update_check && "the update back end is in this build" }, async () => {
    await withShell({}, async ({ page }) => {
      await menu(page, "帮助", "检查更新…");
      await page.getByTestId("update-dialog").getByText("Command update_check not found").waitFor();
      assert.equal(await page.getByRole("button", { name: "重新检查" }).isEnabled(), true);
      assert.equal(await page.getByRole("button", { name: "更新" }).count(), 0);
    });
  });

  test("an available update downloads and 继续安装 starts the installer", { skip: noUpdates }, async () => {
    // Published before the page opens, the release is found by the automatic check: the
    // menu's way in is the up-to-date case's.
    const before = ({ host }) => host.control("/__test/release", { version: "9.9.9", size: SIZE, upgradeRequired: true, publishedAt: "2026-03-05T08:00:00Z" });
    await withShell({ before }, async ({ page, host }) => {
      const dialog = page.getByTestId("update-dialog");
      await dialog.getByText("有新版本 9.9.9").waitFor({ timeout: 20000 });
      assert.equal(await dialog.getByText("需要更新").count(), 1);
      const expectedDate = new Date("2026-03-05T08:00:00Z").toLocaleDateString("zh-CN");
      await dialog.getByText(`当前版本：0.9.4 · 发布于 ${expectedDate} · Zephlor-setup.exe（3 MB）`).waitFor();
      await page.getByRole("button", { name: "更新", exact: true }).click();
      await dialog.getByText("更新包已就绪，继续以运行安装程序。").waitFor({ timeout: 20000 });
      assert.equal(await page.getByRole("button", { name: "更新", exact: true }).count(), 0);
      await page.getByRole("button", { name: "继续安装" }).click();
      const code = await Promise.race([host.exited, new Promise((r) => setTimeout(() => r("still running"), 10000))]);
      assert.equal(code, 0, "starting the installer ends the program");
      const launch = host.stdout().find((l) => l.startsWith("ZEPHLOR_TEST_LAUNCH "));
      assert.ok(launch, "the installer was started");
      assert.match(JSON.parse(launch.slice(20)).program, /Zephlor-setup\.exe$/);
    });
  });

  test("an up-to-date program says so and offers no update", { skip: noUpdates }, async () => {
    await withShell({}, async ({ page, host }) => {
      await host.control("/__test/release", { version: "0.0.1", size: 1024 });
      await menu(page, "帮助", "检查更新…");
      await page.getByTestId("update-dialog").getByText("Zephlor 0.9.4 已是最新版本").waitFor();
      assert.equal(await page.getByRole("button", { name: "更新", exact: true }).count(), 0);
    });
  });

  test("the automatic check opens the dialog only for an available update", { skip: noUpdates }, async () => {
    const published = (version) => async ({ host }) => host.control("/__test/release", { version, size: 1024 });
    await Promise.all([
      withShell({ before: published("9.9.9") }, async ({ page }) => {
        await page.getByTestId("update-dialog").getByText("有新版本 9.9.9").waitFor({ timeout: 15000 });
      }),
      withShell({ before: published("0.0.1") }, async ({ page }) => {
        await page.waitForTimeout(7000);
        assert.equal(await page.getByTestId("update-dialog").count(), 0);
        assert.equal(await toastCount(page), 0, "the automatic check shows nothing");
      }),
    ]);
  });
});
