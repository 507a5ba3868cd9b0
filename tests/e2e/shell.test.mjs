// The window shell against the test host: start-up and the bridge
// states, the sidebar's collapse rules, the theme, menus, dialogs and new chat.
import assert from "node:assert/strict";
import { after, describe, test } from "node:test";
import { bridgeLabel, clipboardText, closeBrowser, screenshot, withShell } from "./harness.mjs";
import { connectIpc } from "./ipc_client.mjs";

after(closeBrowser);

const LABEL_TIMEOUT = { timeout: 15000 };

async function waitForState(page, state) {
  await page.locator(`#bridge-state[data-state="${state}"]`).waitFor(LABEL_TIMEOUT);
}

async function toastTexts(page) {
  return page.locator("[data-sonner-toast]").allInnerTexts();
}

describe("start-up", { concurrency: true }, () => {
  test("reaches 已连接 with the simulated project and model, in both themes", async () => {
    await withShell({}, async ({ page, errors }) => {
      await waitForState(page, "attached");
      assert.equal(await bridgeLabel(page).textContent(), "已连接");
      const detail = await page.locator("#bridge-detail").textContent();
      assert.match(detail, / · /, "version and project are both shown");
      const document = await page.getByTestId("open-document").textContent();
      assert.notEqual(document, "未打开模型");
      const file = document.split(/[\\/]/).pop();
      assert.equal(await page.getByTestId("window-title").textContent(), `Zephlor — ${file}`);
      assert.equal(await page.getByTestId("reconnect").isEnabled(), true);
      assert.equal(await page.getByTestId("restart").count(), 0);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
      await screenshot(page, "shell-light.png");
      await page.getByRole("button", { name: "切换到深色主题" }).click();
      await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
      await page.mouse.move(600, 400);
      await page.waitForTimeout(300);
      await screenshot(page, "shell-dark.png");
      assert.deepEqual(errors, []);
    });
  });

  test("a bridge that cannot start shows 桥接程序出错 with restart and no reconnect", async () => {
    await withShell({ fake: "fatal-at-start" }, async ({ page }) => {
      await waitForState(page, "failed");
      assert.equal(await bridgeLabel(page).textContent(), "桥接程序出错");
      assert.notEqual((await page.locator("#bridge-detail").textContent()).trim(), "", "the failure's message is shown");
      assert.equal(await page.getByTestId("reconnect").isDisabled(), true);
      assert.equal(await page.getByTestId("restart").count(), 1);
      assert.equal(await page.getByTestId("open-document").textContent(), "未打开模型");
      assert.equal(await page.getByTestId("window-title").textContent(), "Zephlor");
      await page.getByRole("menuitem", { name: "FLOEFD" }).click();
      assert.equal(await page.getByRole("menuitem", { name: "重新连接" }).getAttribute("aria-disabled"), "true");
      await page.keyboard.press("Escape");
    });
  });

  test("no FLOEFD session shows 未连接 with reconnect enabled", async () => {
    await withShell({ fake: "no-session" }, async ({ page }) => {
      await waitForState(page, "detached");
      assert.equal(await bridgeLabel(page).textContent(), "未连接");
      assert.equal(await page.getByTestId("reconnect").isEnabled(), true);
      assert.equal(await page.getByTestId("restart").count(), 0);
    });
  });
});

describe("sidebar", { concurrency: true }, () => {
  const sidebarWidth = (page) => page.locator("#sidebar").evaluate((el) => el.getBoundingClientRect().width);

  test("a narrow window starts collapsed and widening expands it again", async () => {
    await withShell({ width: 600 }, async ({ page }) => {
      await page.waitForTimeout(100);
      assert.equal(await sidebarWidth(page), 0);
      assert.equal(await page.getByRole("button", { name: "显示侧边栏" }).count(), 1);
      assert.equal(await page.getByTestId("window-title").isVisible(), true, "600 px still shows the title");
      await page.setViewportSize({ width: 1000, height: 800 });
      await page.waitForFunction(() => document.getElementById("sidebar").getBoundingClientRect().width > 200);
      assert.ok(Math.abs((await sidebarWidth(page)) - 240) <= 2);
    });
  });

  test("a sidebar the user collapsed stays collapsed across narrowing and widening", async () => {
    await withShell({ width: 1000 }, async ({ page }) => {
      assert.ok(Math.abs((await sidebarWidth(page)) - 240) <= 2);
      await page.keyboard.press("Control+b");
      await page.waitForFunction(() => document.getElementById("sidebar").getBoundingClientRect().width === 0);
      await page.setViewportSize({ width: 600, height: 800 });
      await page.waitForTimeout(100);
      await page.setViewportSize({ width: 1000, height: 800 });
      await page.waitForTimeout(150);
      assert.equal(await sidebarWidth(page), 0);
      await page.getByRole("button", { name: "显示侧边栏" }).click();
      await page.waitForFunction(() => document.getElementById("sidebar").getBoundingClientRect().width > 200);
      // The layout is kept under its own key.
      const layout = JSON.parse(await page.evaluate(() => localStorage.getItem("zephlor:app-layout")));
      assert.deepEqual(Object.keys(layout), ["sidebar"]);
    });
  });

  test("the title hides below 560 px and the page entries switch pages", async () => {
    await withShell({ width: 540 }, async ({ page }) => {
      assert.equal(await page.getByTestId("window-title").isVisible(), false);
      await page.setViewportSize({ width: 1000, height: 800 });
      await page.getByRole("button", { name: "笔记" }).click();
      await page.getByTestId("page-notes").waitFor();
      assert.equal(await page.getByTestId("page-chat").isHidden(), true);
      assert.equal(await page.getByTestId("recent-separator").count(), 0, "no recent conversations, no separator");
      assert.equal(await page.getByRole("button", { name: "常规" }).count(), 0, "the settings group starts folded");
      await page.getByRole("button", { name: "设置" }).click();
      await page.getByRole("button", { name: "常规" }).click();
      await page.getByTestId("page-settings").waitFor();
    });
  });
});

describe("recent conversations", { concurrency: true }, () => {
  // A stored conversation, made through the back end before the page opens.
  async function storeConversation({ host, loopback }, id, text) {
    const ipc = await connectIpc(host);
    try {
      loopback.reply("这是模拟的回答。");
      const events = ipc.channel();
      await ipc.call("chat_send", { conversationId: id, text, images: [], concise: true, onEvent: events.arg });
      assert.ok(events.messages.some((m) => m.type === "done"), `the turn ended: ${JSON.stringify(events.messages)}`);
    } finally {
      ipc.close();
    }
  }

  test("are listed, open on the chat page, and deleting the current one starts a fresh conversation", async () => {
    const before = (ctx) => storeConversation(ctx, "11111111-2222-4333-8444-555555555555", "机箱的散热功率是多少？");
    await withShell({ before }, async ({ page }) => {
      const entry = page.locator('[data-session="11111111-2222-4333-8444-555555555555"]');
      await entry.waitFor();
      assert.match(await entry.innerText(), /机箱的散热功率/);
      assert.equal(await page.getByTestId("recent-separator").count(), 1);
      await page.getByRole("button", { name: "笔记" }).click();
      await entry.getByRole("button").first().click();
      await page.getByTestId("page-chat").waitFor({ state: "visible" });
      const current = () => page.locator("[data-conversation]").getAttribute("data-conversation");
      assert.equal(await current(), "11111111-2222-4333-8444-555555555555");
      assert.equal(await entry.getByRole("button").first().getAttribute("aria-current"), "page");
      await entry.hover();
      await entry.getByRole("button", { name: "删除对话" }).click();
      await page.getByTestId("recent-separator").waitFor({ state: "detached" });
      assert.notEqual(await current(), "11111111-2222-4333-8444-555555555555");
      assert.equal(await page.getByText("最近对话").count(), 0);
    });
  });
});

describe("tooltips, menus and toasts", { concurrency: true }, () => {
  // Their machinery is built for what the user points at, focuses or presses, and the
  // toaster with the first toast (the about dialog's copy shows one), not at start.
  // A built tooltip's trigger carries its state; a menu's or a section's also says whether it is expanded.
  const built = (page) =>
    page.evaluate(() => ({
      tooltips: [...document.querySelectorAll("button[data-state], span[data-state][tabindex]")].filter(
        (el) => !el.hasAttribute("aria-expanded") && el.getAttribute("role") !== "menuitem",
      ).length,
      menus: document.querySelectorAll("[role=menubar] [data-radix-collection-item]").length,
      toaster: document.querySelector('section[aria-label^="Notifications"]') !== null,
    }));

  test("are built when first wanted: a hovered or focused button shows its tooltip, the menu bar once the pointer is over it", async () => {
    await withShell({}, async ({ page }) => {
      await waitForState(page, "attached");
      assert.deepEqual(await built(page), { tooltips: 0, menus: 0, toaster: false }, "nothing built once started");

      const theme = page.getByRole("button", { name: "切换到深色主题" });
      await theme.hover();
      await page.getByRole("tooltip").filter({ hasText: "切换到深色主题" }).first().waitFor();
      assert.equal((await built(page)).tooltips, 1, "only the hovered one");
      await theme.click();
      await page.waitForFunction(() => document.documentElement.classList.contains("dark"));

      await page.getByRole("button", { name: "简洁" }).focus();
      await page.getByRole("tooltip").filter({ hasText: "简洁回答" }).first().waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "简洁", "the focus stays");

      // The bar is built as the pointer comes over it, before the press.
      const file = page.getByRole("menuitem", { name: "文件" });
      await file.hover();
      await page.waitForFunction(() => document.querySelector("[role=menubar] [data-radix-collection-item]") !== null);
      await file.click();
      await page.getByRole("menuitem", { name: /新建对话/ }).waitFor();
    });
  });

  test("a menu opened from the keyboard before the bar is built opens with its items", async () => {
    await withShell({}, async ({ page }) => {
      await waitForState(page, "attached");
      await page.getByRole("menuitem", { name: "帮助" }).press("Enter");
      await page.getByRole("menuitem", { name: "使用说明" }).waitFor();
      await page.keyboard.press("Escape");
      await page.getByRole("menuitem", { name: "使用说明" }).waitFor({ state: "detached" });
    });
  });
});

describe("theme", { concurrency: true }, () => {
  test("the toggle writes the key and a change from another document is followed", async () => {
    await withShell({}, async ({ page }) => {
      await page.getByRole("button", { name: "切换到深色主题" }).click();
      assert.equal(await page.evaluate(() => localStorage.getItem("theme")), "dark");
      assert.equal(await page.evaluate(() => document.documentElement.style.colorScheme), "dark");
      const other = await page.context().newPage();
      await other.goto(page.url().replace(/\?.*/, "") + "logo.svg");
      await other.evaluate(() => localStorage.setItem("theme", "light"));
      await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
      assert.equal(await page.getByRole("button", { name: "切换到深色主题" }).count(), 1);
    });
  });

  for (const [stored, scheme, want] of [["system", "dark", "dark"], ["system", "light", "light"], ["sepia", "dark", "light"]]) {
    test(`stored "${stored}" with a ${scheme} system shows ${want}`, async () => {
      await withShell({ colorScheme: scheme, storage: { theme: stored } }, async ({ page }) => {
        assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), want);
      });
    });
  }
});

describe("menus and dialogs", { concurrency: true }, () => {
  test("new chat by shortcut makes a new conversation on the chat page", async () => {
    await withShell({}, async ({ page }) => {
      const id = () => page.locator("[data-conversation]").getAttribute("data-conversation");
      const first = await id();
      await page.getByRole("button", { name: "变更记录" }).click();
      await page.keyboard.press("Control+n");
      await page.getByTestId("page-chat").waitFor({ state: "visible" });
      assert.notEqual(await id(), first);
      await page.getByRole("menuitem", { name: "文件" }).click();
      await page.getByRole("menuitem", { name: /新建对话/ }).click();
      assert.notEqual(await id(), first);
    });
  });

  test("about shows the version and copies it", async () => {
    await withShell({}, async ({ page }) => {
      await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
      await page.getByRole("menuitem", { name: "帮助" }).click();
      assert.equal(await page.getByRole("menuitem", { name: "架构与实现" }).count(), 0, "locked by default");
      await page.getByRole("menuitem", { name: "关于 Zephlor" }).click();
      await page.getByTestId("about-version").filter({ hasText: /版本 \d/ }).waitFor();
      const version = (await page.getByTestId("about-version").textContent()).replace("版本 ", "");
      await page.getByRole("button", { name: "复制版本信息" }).click();
      await page.getByText("已复制版本信息").waitFor();
      assert.equal(await clipboardText(page), `Zephlor ${version}`);
    });
  });

  const passcode = process.env.ZEPHLOR_DEBUG_KEY ?? "";
  test("the developer entry shows only while the stored debug field unlocks it", { skip: !passcode && "no passcode in this build" }, async () => {
    await withShell({ storage: { "zephlor.debug-key": ` ${passcode} ` } }, async ({ page }) => {
      await page.getByRole("menuitem", { name: "帮助" }).click();
      await page.getByRole("menuitem", { name: "架构与实现" }).click();
      await page.getByTestId("page-help").waitFor();
      await page.evaluate(() => localStorage.setItem("zephlor.debug-key", "0000"));
      // Another document of the origin changes the field: the menu follows.
      const other = await page.context().newPage();
      await other.goto(page.url().replace(/\?.*/, "") + "logo.svg");
      await other.evaluate(() => localStorage.removeItem("zephlor.debug-key"));
      await page.getByRole("menuitem", { name: "帮助" }).click();
      await page.getByRole("menuitem", { name: "使用说明" }).waitFor();
      assert.equal(await page.getByRole("menuitem", { name: "架构与实现" }).count(), 0);
    });
  });

  for (const [how, act] of [
    ["退出", (page) => page.getByRole("menuitem", { name: "文件" }).click().then(() => page.getByRole("menuitem", { name: /退出/ }).click())],
    ["Alt+F4", (page) => page.keyboard.press("Alt+F4")],
  ]) {
    test(`${how} closes the window`, async () => {
      await withShell({}, async ({ page, host }) => {
        await act(page);
        const code = await Promise.race([host.exited, new Promise((r) => setTimeout(() => r("still running"), 5000))]);
        assert.equal(code, 0);
      });
    });
  }

  test("the context menu is suppressed outside editable elements", async () => {
    await withShell({}, async ({ page }) => {
      // What the page did with each menu request, seen after its own handler.
      await page.evaluate(() => {
        window.__menus = [];
        addEventListener("contextmenu", (e) => window.__menus.push(e.defaultPrevented));
      });
      await page.getByTestId("chat-empty").click({ button: "right" });
      await page.getByTestId("composer-input").click({ button: "right" });
      await page.keyboard.press("Escape");
      assert.deepEqual(await page.evaluate(() => window.__menus), [true, false]);
    });
  });
});

export { toastTexts };
