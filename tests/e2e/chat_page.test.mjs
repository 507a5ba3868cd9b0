// The chat page's own behaviour against the test host, the simulated bridge and the
// scripted AI service: the list lands at its true end, a conversation left while its turn
// or its apply runs shows that run on return, a message sent while a stored history is on
// its way shows after it, a stopped turn ends its tool rows, 放弃
// takes one call however fast it is clicked, a card scrolled away and back keeps its call
// in flight and its opened check list, and a code block's copy button stays clear of the
// code.
import assert from "node:assert/strict";
import { after, describe, test } from "node:test";
import { closeBrowser, withShell } from "./harness.mjs";

after(closeBrowser);

const composer = (page) => page.getByTestId("composer-input");
const cards = (page) => page.getByTestId("change-set-card");
const answers = (page) => page.getByTestId("chat-answer");
const sendButton = (page) => page.getByRole("button", { name: "发送", exact: true });
const stopButton = (page) => page.getByRole("button", { name: "停止", exact: true });
const sidebarEntry = (page, title) => page.getByTestId("sidebar").getByText(title, { exact: true });

async function ask(page, text) {
  await composer(page).fill(text);
  await composer(page).press("Enter");
}

async function settled(page) {
  await page.getByTestId("thinking").waitFor({ state: "detached", timeout: 15000 });
  await stopButton(page).waitFor({ state: "detached", timeout: 15000 });
}

/**
 * Waits until the list has stayed at its end (within 2 px) for 20 frames running, and
 * fails with the distance it stayed at otherwise.
 */
async function landsAtEnd(page, what) {
  const result = await page.evaluate(async () => {
    const list = document.querySelector('[data-testid="chat-items"]');
    const distance = () => list.scrollHeight - list.scrollTop - list.clientHeight;
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    const deadline = performance.now() + 5000;
    let run = 0;
    let last = distance();
    while (performance.now() < deadline) {
      await frame();
      last = distance();
      run = last <= 2 ? run + 1 : 0;
      if (run >= 20) return { ok: true, distance: last };
    }
    return { ok: false, distance: last };
  });
  assert.ok(result.ok, `${what}: the list stopped ${result.distance} px before its end`);
}

// An answer tall enough that a few of them fill several screens.
const longAnswer = (n) =>
  [`## 第 ${n} 部分`, "", ...Array.from({ length: 24 }, (_, i) => `- 零件 HS${n}-${i}：最高温度 ${60 + i} °C，热耗 ${i} W`), "", "结论：温度在允许范围内。"].join("\n");

// A stored conversation of `turns` turns for the page's history probe: question, tool row,
// an answer whose length varies from turn to turn, and a change set every tenth turn.
function longHistory(turns) {
  const items = [];
  for (let i = 0; i < turns; i++) {
    items.push({ kind: "user", text: `问题 ${i}：散热器 HS${i} 的最高温度是多少？` });
    items.push({ kind: "tool", call_id: `c${i}`, name: "get_goal_results", arguments: {}, ok: true });
    const lines = Array.from({ length: 1 + (i % 7) * 3 }, (_, k) => `- 零件 HS${i}-${k}：${60 + k} °C`);
    items.push({ kind: "assistant", text: [`## 结果 ${i}`, "", ...lines, "", `结论 ${i}：温度在允许范围内。`].join("\n") });
    if (i % 10 === 0) {
      items.push({
        kind: "change_set",
        change_set: {
          id: `cs-${i}`, state: "applied", project: "Forced convection",
          operations: [{
            index: 0, status: "verified", summary: `Set heat source ${i}: 5 W → 6 W`, warnings: [], error: null,
            reversible: true, undo: { tool: "update_feature" }, preview: { target: { selector: "HS1" } },
            checks: [{ item: "power", ok: true, actual: 6, expected: 6, note: null }],
          }],
        },
      });
    }
  }
  return items;
}

// Where the list stands: its items in the page, and the first and last question or answer
// title wholly in view.
const listState = (page) =>
  page.evaluate(() => {
    const list = document.querySelector('[data-testid="chat-items"]');
    const box = list.getBoundingClientRect();
    const inView = [...list.querySelectorAll('[data-testid="chat-user"], [data-testid="chat-answer"] h2')]
      .filter((e) => {
        const r = e.getBoundingClientRect();
        return r.top >= box.top && r.bottom <= box.bottom;
      })
      .map((e) => e.textContent.match(/^(问题|结果) (\d+)/)?.[0] ?? "");
    return {
      items: list.querySelectorAll(".chat-item").length,
      top: list.scrollTop,
      first: inView[0] ?? null,
      last: inView.at(-1) ?? null,
      firstTop: Math.round(list.querySelector('[data-testid="chat-user"]')?.getBoundingClientRect().top ?? -1),
    };
  });

/** Waits until the list's scroll position has not moved for 10 frames. */
const scrollRests = (page) =>
  page.evaluate(async () => {
    const list = document.querySelector('[data-testid="chat-items"]');
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    let last = -1;
    for (let still = 0, n = 0; still < 10 && n < 600; n++) {
      await frame();
      still = list.scrollTop === last ? still + 1 : 0;
      last = list.scrollTop;
    }
    return last;
  });

describe("chat page", { concurrency: true }, () => {
  test("the list lands at its true end after a send and after reopening a long conversation", async () => {
    await withShell({ height: 700 }, async ({ page, loopback }) => {
      for (let n = 1; n <= 6; n++) {
        loopback.reply({ content: "我先看看。", tool_calls: [{ name: "session_status" }] });
        loopback.reply(longAnswer(n));
        await ask(page, n === 1 ? "长对话" : `第 ${n} 个问题`);
        await answers(page).filter({ hasText: `第 ${n} 部分` }).waitFor({ timeout: 15000 });
        await settled(page);
      }
      await landsAtEnd(page, "after a send");

      await sidebarEntry(page, "长对话").waitFor();
      await page.getByRole("button", { name: "新对话" }).click();
      await page.getByTestId("chat-empty").waitFor();
      await sidebarEntry(page, "长对话").click();
      await page.getByTestId("chat-user").filter({ hasText: "第 6 个问题" }).waitFor();
      await landsAtEnd(page, "after reopening");
    });
  });

  test("a long history keeps only the items near the view in the page, and keys and the wheel read it from the first message to the true end", async () => {
    const TURNS = 150;
    const MOST_ITEMS = 60;
    await withShell({ height: 700 }, async ({ page }) => {
      await page.evaluate(() => (window.__ZEPHLOR_CHAT_PROBE__ = {}));
      await page.getByRole("button", { name: "新对话" }).click();
      await page.waitForFunction(() => typeof window.__ZEPHLOR_CHAT_PROBE__?.show === "function");
      await page.evaluate((items) => window.__ZEPHLOR_CHAT_PROBE__.show(items), longHistory(TURNS));
      await answers(page).filter({ hasText: `结论 ${TURNS - 1}：` }).waitFor();
      await landsAtEnd(page, "after opening");
      assert.equal((await listState(page)).last, `结果 ${TURNS - 1}`, "the last answer shows at the end");

      // The wheel, upwards from the end: whatever is measured above, the view stays put.
      const box = await page.getByTestId("chat-items").evaluate((el) => {
        const r = el.getBoundingClientRect();
        return { x: r.x, y: r.y, width: r.width, height: r.height };
      });
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      for (let i = 0; i < 6; i++) await page.mouse.wheel(0, -400);
      await scrollRests(page);
      const read = await listState(page);
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 500)));
      assert.deepEqual(await listState(page), read, "the reader's place holds once the wheel stops");
      assert.ok(read.items <= MOST_ITEMS, `${read.items} items in the page`);

      // Keys: Home reaches the first message.
      await page.getByTestId("chat-items").getByText(read.first).first().click(); // a click on the text read
      await page.keyboard.press("Home");
      await page.waitForFunction(() => {
        const list = document.querySelector('[data-testid="chat-items"]');
        const first = list.querySelector('[data-testid="chat-user"]');
        return list.scrollTop === 0 && first?.textContent.startsWith("问题 0：") &&
          first.getBoundingClientRect().top >= list.getBoundingClientRect().top;
      }, undefined, { timeout: 10000 });
      await scrollRests(page);
      const top = await listState(page);
      assert.equal(top.first, "问题 0", "the first message shows at the top");
      assert.ok(top.items <= MOST_ITEMS, `${top.items} items in the page at the top`);

      // The wheel, downwards from the top: the messages come in their order.
      for (let i = 0; i < 8; i++) await page.mouse.wheel(0, 400);
      await scrollRests(page);
      const down = await listState(page);
      const number = (title) => Number(title.split(" ")[1]);
      assert.ok(number(down.first) > 0 && number(down.last) >= number(down.first), `read down to ${down.first}…${down.last}`);
      for (let i = 0; i < 4; i++) await page.keyboard.press("PageDown");
      await scrollRests(page);
      assert.ok(number((await listState(page)).first) > number(down.first), "PageDown reads on");

      // End: back at the true end, with the last answer in view.
      await page.keyboard.press("End");
      await landsAtEnd(page, "after End");
      const end = await listState(page);
      assert.equal(end.last, `结果 ${TURNS - 1}`, "the last answer shows at the end");
      assert.ok(end.items <= MOST_ITEMS, `${end.items} items in the page at the end`);
    });
  });

  test("a conversation left during a long calculation shows the banner on return, stops it and reports", async () => {
    await withShell({}, async ({ page, host, loopback }) => {
      loopback.reply("你好。");
      await ask(page, "另一个对话");
      await answers(page).filter({ hasText: "你好。" }).waitFor({ timeout: 15000 });
      await settled(page);
      await page.getByRole("button", { name: "新对话" }).click();

      await host.control("/__test/bridge-control", { action: "solve_ms", ms: 120000 });
      loopback.reply({ tool_calls: [{ name: "run_solver" }] });
      loopback.reply("可以开始求解。");
      await ask(page, "运行求解");
      await cards(page).first().waitFor({ timeout: 15000 });
      await settled(page);
      await cards(page).first().getByRole("button", { name: "全部应用" }).click();
      await page.getByTestId("long-running").waitFor({ timeout: 15000 });
      await page.waitForFunction(() => /0:0[2-9]/.test(document.querySelector('[data-testid="long-running-title"]').textContent));

      await sidebarEntry(page, "另一个对话").click();
      await answers(page).filter({ hasText: "你好。" }).waitFor();
      assert.equal(await page.getByTestId("long-running").count(), 0, "the banner belongs to the other conversation");
      await sidebarEntry(page, "运行求解").click();
      const banner = page.getByTestId("long-running");
      await banner.waitFor({ timeout: 5000 });
      assert.match(await page.getByTestId("long-running-title").textContent(), /已用时 0:0[2-9]/, "the elapsed time carries on");
      assert.match(await cards(page).first().getByTestId("op-status").textContent(), /正在运行 · 已用时 0:0[2-9]/,
        "the card's elapsed time carries on too");

      loopback.reply("求解已停止，结果已保存。");
      await page.getByRole("button", { name: "停止计算" }).click();
      await banner.waitFor({ state: "detached", timeout: 15000 });
      await page.locator('[data-testid="change-set-card"][data-state="applied"]').waitFor({ timeout: 15000 });
      await answers(page).filter({ hasText: "求解已停止，结果已保存。" }).waitFor({ timeout: 15000 });
      assert.equal(await page.getByTestId("chat-error").count(), 0);
    });
  });

  test("a conversation left while its turn runs shows that turn on return, and 停止 still stops it", async () => {
    await withShell({}, async ({ page, host, loopback }) => {
      loopback.reply("你好。");
      await ask(page, "另一个对话");
      await answers(page).filter({ hasText: "你好。" }).waitFor({ timeout: 15000 });
      await settled(page);
      await page.getByRole("button", { name: "新对话" }).click();

      await host.control("/__test/bridge-control", { action: "delay", method: "*", tool: "list_components", ms: 60000, count: 1 });
      loopback.reply("先答一句。");
      await ask(page, "慢慢回答");
      await answers(page).filter({ hasText: "先答一句。" }).waitFor({ timeout: 15000 });
      await settled(page);
      loopback.reply({ tool_calls: [{ name: "list_components", arguments: { filter: "HS" } }] });
      await ask(page, "再列出零件");
      await page.locator('[data-testid="chat-tool"][data-status="running"]').waitFor({ timeout: 15000 });
      await sidebarEntry(page, "另一个对话").click();
      await answers(page).filter({ hasText: "你好。" }).waitFor();
      await sidebarEntry(page, "慢慢回答").click();

      await page.getByTestId("chat-user").filter({ hasText: "再列出零件" }).waitFor({ timeout: 3000 });
      assert.equal(await page.locator('[data-testid="chat-tool"][data-status="running"]').count(), 1, "the running tool row shows");
      assert.equal(await page.getByTestId("thinking").isVisible(), true, "正在思考… shows");
      await stopButton(page).click();
      await sendButton(page).waitFor({ timeout: 10000 });
      assert.equal(await page.getByTestId("chat-tool").getAttribute("data-status"), "stopped");
      assert.equal(await page.getByTestId("chat-notice").count(), 1);
    });
  });

  test("a message sent while a stored conversation's history is on its way shows after that history, with its answer", async () => {
    await withShell({}, async ({ page, loopback }) => {
      loopback.reply("历史回答。");
      await ask(page, "历史问题");
      await answers(page).filter({ hasText: "历史回答。" }).waitFor({ timeout: 15000 });
      await settled(page);
      await page.getByRole("button", { name: "新对话" }).click();
      await page.getByTestId("chat-empty").waitFor();

      // From the history call on, the page's calls wait and then go out one by one in their
      // order: the host answers the history before the send, but the page gets it late.
      await page.evaluate(() => {
        const send = window.fetch;
        const held = (window.__heldCalls = []);
        let holding = false;
        window.fetch = (url, init) => {
          if (url === "/__ipc/call" && (holding ||= JSON.parse(init.body).cmd === "session_history")) {
            return new Promise((resolve, reject) => held.push({ url, init, resolve, reject }));
          }
          return send(url, init);
        };
        window.__releaseCalls = async () => {
          holding = false;
          window.fetch = send;
          for (const call of held.splice(0)) await send(call.url, call.init).then(call.resolve, call.reject);
        };
      });
      const held = (cmd) => page.waitForFunction((cmd) => window.__heldCalls.some((c) => JSON.parse(c.init.body).cmd === cmd), cmd);
      await sidebarEntry(page, "历史问题").click();
      await held("session_history");
      loopback.reply("新回答。");
      await ask(page, "新问题");
      await page.getByTestId("chat-user").filter({ hasText: "新问题" }).waitFor();
      await held("chat_send");
      await page.evaluate(() => window.__releaseCalls());

      const shown = () =>
        page.evaluate(() =>
          [...document.querySelectorAll('[data-testid="chat-items"] [data-testid="chat-user"], [data-testid="chat-items"] [data-testid="chat-answer"]')]
            .map((e) => e.textContent.trim()));
      const expected = ["历史问题", "历史回答。", "新问题", "新回答。"];
      await answers(page).filter({ hasText: "新回答。" }).waitFor({ timeout: 15000 }).catch(() => {});
      await settled(page);
      await page.waitForFunction((expected) => {
        const list = document.querySelector('[data-testid="chat-items"]');
        return list?.querySelectorAll('[data-testid="chat-user"], [data-testid="chat-answer"]').length === expected.length;
      }, expected, { timeout: 5000 }).catch(() => {});
      assert.deepEqual(await shown(), expected);
    });
  });

  test("停止 during a tool call ends its row as stopped and says the turn was stopped", async () => {
    await withShell({}, async ({ page, host, loopback }) => {
      await host.control("/__test/bridge-control", { action: "delay", method: "*", tool: "list_components", ms: 20000, count: 1 });
      loopback.reply({ tool_calls: [{ name: "list_components", arguments: { filter: "HS" } }] });
      await ask(page, "列出零件");
      const row = page.locator('[data-testid="chat-tool"][data-status="running"]');
      await row.waitFor({ timeout: 15000 });
      await stopButton(page).click();
      await sendButton(page).waitFor({ timeout: 5000 });
      const rows = await page.getByTestId("chat-tool").evaluateAll((els) => els.map((e) => [e.dataset.status, e.textContent]));
      assert.deepEqual(rows, [["stopped", "正在查找匹配“HS”的零件 — 已停止"]]);
      assert.equal(await page.locator('[data-testid="chat-tool"] .animate-spin').count(), 0, "nothing spins");
      assert.equal(await page.getByTestId("chat-notice").textContent(), "已停止。本轮回答未保存。");
    });
  });

  test("a double click on 放弃 rejects once", async () => {
    await withShell({}, async ({ page, host, loopback }) => {
      loopback.reply({ tool_calls: [{ name: "set_default_solid", arguments: { material: "Copper" } }] });
      loopback.reply("已准备变更单。");
      await ask(page, "把默认固体改成铜");
      await cards(page).first().waitFor({ timeout: 15000 });
      await settled(page);
      const { x, y } = await cards(page).first().getByRole("button", { name: "放弃" }).point({ enabled: true });
      await page.perform(page.actions().move({ x: Math.round(x), y: Math.round(y), origin: page.mouse.origin }).doubleClick());
      await page.locator('[data-testid="change-set-card"][data-state="rejected"]').waitFor({ timeout: 15000 });
      const log = (await host.control("/__test/command-log")).commands;
      assert.equal(log.filter((e) => e.cmd === "changeset_reject").length, 1);
      assert.equal(await page.getByTestId("chat-error").count(), 0);
    });
  });

  test("a card scrolled out of the list and back during its re-verify stays busy, and its check list stays as the user left it", async () => {
    await withShell({ height: 600 }, async ({ page, host, loopback }) => {
      loopback.reply({ tool_calls: [{ name: "set_default_solid", arguments: { material: "Copper" } }] });
      loopback.reply("已准备变更单。");
      loopback.reply("已写入并核对。");
      await ask(page, "把默认固体改成铜");
      await cards(page).first().waitFor({ timeout: 15000 });
      await settled(page);
      await cards(page).first().getByRole("button", { name: "全部应用" }).click();
      await answers(page).filter({ hasText: "已写入并核对。" }).waitFor({ timeout: 15000 });
      await settled(page);
      // Enough answers after the card that the list drops it at the end.
      for (let n = 1; n <= 7; n++) {
        loopback.reply(longAnswer(n));
        await ask(page, `第 ${n} 个问题`);
        await answers(page).filter({ hasText: `第 ${n} 部分` }).waitFor({ timeout: 15000 });
        await settled(page);
      }

      const list = page.getByTestId("chat-items");
      await list.getByText(`第 7 部分`).first().click(); // keys go to the list
      await page.keyboard.press("Home");
      const card = cards(page).first();
      await card.waitFor();
      const verify = card.getByRole("button", { name: "重新核对" });
      const undo = card.getByRole("button", { name: "撤销" });
      const checks = card.getByTestId("checks");
      assert.equal(await checks.getAttribute("data-state"), "closed", "all checks passed: the list starts closed");
      await checks.getByRole("button").click();
      await page.locator('[data-testid="change-set-card"] [data-testid="checks"][data-state="open"]').waitFor();

      await host.control("/__test/bridge-control", { action: "hang", method: "change.verify" });
      await verify.click();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="change-set-card"] button:disabled').length === 2);

      await card.getByText("变更单", { exact: true }).click(); // the disabled button let go of the keys
      await page.keyboard.press("End");
      await landsAtEnd(page, "after End");
      await card.waitFor({ state: "detached" });
      await page.keyboard.press("Home");
      await card.waitFor();
      assert.equal(await verify.isDisabled(), true, "re-verify stays disabled while its call runs");
      assert.equal(await undo.isDisabled(), true, "undo stays disabled while re-verify runs");
      assert.equal(await checks.getAttribute("data-state"), "open", "the check list stays open");

      await host.control("/__test/bridge-control", { action: "clear" });
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="change-set-card"] button:disabled').length === 0, undefined, { timeout: 15000 });
      const log = (await host.control("/__test/command-log")).commands;
      assert.equal(log.filter((e) => e.cmd === "changeset_verify").length, 1);
    });
  });

  test("a code block's copy button does not cover its code, however long the lines", async () => {
    await withShell({ width: 900 }, async ({ page, loopback }) => {
      const line = Array.from({ length: 30 }, (_, i) => `value_${i}`).join(" + ");
      loopback.reply(["```python", `total = ${line}`, "print(total)", "```", "", "```", "x", "```"].join("\n"));
      await ask(page, "代码");
      await answers(page).first().getByRole("button", { name: "复制代码" }).nth(1).waitFor({ timeout: 15000 });
      const overlaps = await page.evaluate(() =>
        [...document.querySelectorAll('[data-testid="chat-answer"] .md-code')].map((block) => {
          const button = block.querySelector("button").getBoundingClientRect();
          const pre = block.querySelector("pre");
          const check = () => {
            const range = document.createRange();
            range.selectNodeContents(pre);
            return [...range.getClientRects()].some((r) =>
              r.width > 0 && r.left < button.right && r.right > button.left && r.top < button.bottom && r.bottom > button.top);
          };
          const before = check();
          pre.scrollLeft = pre.scrollWidth; // the end of the long line under the button's column
          const scrolled = check();
          pre.scrollLeft = 0;
          return before || scrolled;
        }),
      );
      assert.deepEqual(overlaps, [false, false]);
    });
  });
});
