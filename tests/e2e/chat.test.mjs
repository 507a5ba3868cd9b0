// The chat page against the test host, the simulated bridge and the scripted AI service:
// a turn with read tools and a proposed change set, apply / re-verify / undo, a long
// calculation with another set still appliable, images, cancel, history and notes.
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, describe, test } from "node:test";
import { waitFor } from "./common.mjs";
import { closeBrowser, screenshot, withShell } from "./harness.mjs";
import { startLoopback } from "./loopback.mjs";

after(closeBrowser);

const composer = (page) => page.getByTestId("composer-input");
const cards = (page) => page.getByTestId("change-set-card");
const answers = (page) => page.getByTestId("chat-answer");
const sendButton = (page) => page.getByRole("button", { name: "发送", exact: true });

async function ask(page, text) {
  await composer(page).fill(text);
  await composer(page).press("Enter");
}

/** Waits until the running send or apply has settled (the send button is back). */
async function settled(page) {
  await page.getByTestId("thinking").waitFor({ state: "detached", timeout: 15000 });
  await page.getByRole("button", { name: "停止", exact: true }).waitFor({ state: "detached", timeout: 15000 });
}

/** Width and height from a PNG or JPEG data URL. */
function imageSize(dataUrl) {
  const bytes = Buffer.from(dataUrl.slice(dataUrl.indexOf(",") + 1), "base64");
  if (bytes.subarray(1, 4).toString() === "PNG") return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
  for (let at = 2; at < bytes.length;) {
    const marker = bytes[at + 1];
    if (marker >= 0xc0 && marker <= 0xc3) return [bytes.readUInt16BE(at + 7), bytes.readUInt16BE(at + 5)];
    at += 2 + bytes.readUInt16BE(at + 2);
  }
  throw new Error("not an image");
}

/** Drops `count` generated images of `width` x `height` onto the composer. */
async function dropImages(page, count, width, height) {
  await page.evaluate(async ({ count, width, height }) => {
    const transfer = new DataTransfer();
    for (let i = 0; i < count; i++) {
      const canvas = new OffscreenCanvas(width, height);
      const g = canvas.getContext("2d");
      g.fillStyle = `hsl(${i * 50}, 70%, 50%)`;
      g.fillRect(0, 0, width, height);
      g.fillStyle = "#fff";
      g.fillRect(width / 4, height / 4, width / 2, height / 2);
      const blob = await canvas.convertToBlob({ type: "image/png" });
      transfer.items.add(new File([blob], `shot-${i}.png`, { type: "image/png" }));
    }
    transfer.items.add(new File(["not an image"], "notes.txt", { type: "text/plain" }));
    document.querySelector('[data-testid="composer"]').dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, { count, width, height });
}

describe("chat", { concurrency: true }, () => {
  test("a turn reads, proposes a set; apply all, re-verify and undo", async () => {
    await withShell({}, async ({ page, loopback, errors }) => {
      loopback.reply({ content: "我先看看项目。", tool_calls: [{ name: "session_status" }, { name: "list_components", arguments: { filter: "HS" } }] });
      loopback.reply({ tool_calls: [{ name: "set_default_solid", arguments: { material: "Copper" } }] });
      loopback.reply({ content: "已准备变更单：把**默认固体**改为 Copper。", pieces: 6 });
      loopback.reply("已写入并核对：默认固体现为 Copper。");
      assert.equal(await page.getByTestId("chat-empty").isVisible(), true);
      await ask(page, "把默认固体改成铜");
      await page.getByTestId("chat-user").filter({ hasText: "把默认固体改成铜" }).waitFor();
      await cards(page).first().waitFor({ timeout: 15000 });
      await settled(page);
      const tools = page.getByTestId("chat-tool");
      assert.deepEqual(await tools.evaluateAll((rows) => rows.map((r) => [r.dataset.name, r.dataset.status, r.textContent])), [
        ["session_status", "ok", "正在检查 FLOEFD 会话"],
        ["list_components", "ok", "正在查找匹配“HS”的零件"],
        ["set_default_solid", "ok", "正在准备将默认固体设为“Copper”"],
      ]);
      await answers(page).last().locator("strong", { hasText: "默认固体" }).waitFor();
      assert.equal(await answers(page).last().innerText(), "已准备变更单：把默认固体改为 Copper。");
      const card = cards(page).first();
      assert.equal(await card.getAttribute("data-state"), "pending");
      assert.equal(await card.getByTestId("set-state").textContent(), "待审核");
      assert.match(await card.innerText(), /变更单\s*· 1 项操作/);
      assert.equal(await card.getByTestId("pending-note").textContent(), "应用之前不会对 FLOEFD 做任何写入。");

      await card.getByRole("button", { name: "全部应用" }).click();
      await page.locator('[data-testid="change-set-card"][data-state="applied"]').waitFor({ timeout: 15000 });
      await answers(page).filter({ hasText: "已写入并核对：默认固体现为 Copper。" }).waitFor();
      await settled(page);
      assert.equal(await card.getByTestId("operation").getAttribute("data-status"), "verified");
      assert.match(await card.getByTestId("checks").innerText(), /回读核对：(\d+)\/\1 项通过/);

      await card.getByRole("button", { name: "重新核对" }).click();
      await page.waitForFunction(() => !document.querySelector('[data-testid="change-set-card"] button:disabled'));
      assert.equal(await card.getByTestId("operation").getAttribute("data-status"), "verified");

      await card.getByRole("button", { name: "撤销" }).click();
      await cards(page).nth(1).waitFor();
      const undo = cards(page).nth(1);
      assert.equal(await undo.getAttribute("data-state"), "pending");
      assert.equal(await card.getAttribute("data-state"), "applied", "the undone set stays as it was");
      const lastItem = await page.getByTestId("chat-items").evaluate((el) => [...el.querySelectorAll(".chat-item")].pop().firstElementChild.dataset.testid);
      assert.equal(lastItem, "change-set-card", "the undo set is the last item");
      await screenshot(page, "chat-apply-undo.png");
      assert.deepEqual(errors, []);
    });
  });

  test("a long calculation shows the banner, another set stays appliable, 停止计算 stops it", async () => {
    await withShell({}, async ({ page, host, loopback }) => {
      await host.control("/__test/bridge-control", { action: "solve_ms", ms: 120000 });
      loopback.reply({ tool_calls: [{ name: "run_solver" }] });
      loopback.reply("可以开始求解。");
      loopback.reply({ tool_calls: [{ name: "set_default_solid", arguments: { material: "Copper" } }] });
      loopback.reply("也准备好了材料修改。");
      await ask(page, "运行求解");
      await cards(page).first().waitFor({ timeout: 15000 });
      await settled(page);
      await ask(page, "再把默认固体改成铜");
      await cards(page).nth(1).waitFor({ timeout: 15000 });
      await settled(page);

      await cards(page).first().getByRole("button", { name: "全部应用" }).click();
      const banner = page.getByTestId("long-running");
      await banner.waitFor({ timeout: 15000 });
      assert.match(await page.getByTestId("long-running-title").textContent(), /^FLOEFD 正在计算 · 已用时 0:\d\d$/);
      assert.match(await cards(page).first().getByTestId("op-status").textContent(), /正在运行 · 已用时 0:\d\d/);
      assert.equal(await composer(page).getAttribute("placeholder"), "FLOEFD 正在计算，你仍可继续提问…");
      assert.equal(await cards(page).nth(1).getByRole("button", { name: "全部应用" }).isEnabled(), true);
      await composer(page).fill("计算要多久？");
      assert.equal(await sendButton(page).isEnabled(), true, "the composer can send during the calculation");
      await composer(page).fill("");
      await page.waitForFunction(() => !/0:00$/.test(document.querySelector('[data-testid="long-running-title"]').textContent));

      if (await host.hasCommand("solver_stop")) {
        await page.getByRole("button", { name: "停止计算" }).click();
      } else {
        // Until the command is in this build, the model's own stop tool ends the solve.
        loopback.reply({ tool_calls: [{ name: "stop_solver", arguments: { save: true } }] });
        loopback.reply("已停止计算。");
        await ask(page, "停止计算");
      }
      await banner.waitFor({ state: "detached", timeout: 15000 });
      await page.locator('[data-testid="change-set-card"][data-state="applied"]').first().waitFor({ timeout: 15000 });
      await settled(page);
      assert.equal(await composer(page).getAttribute("placeholder"), "询问当前打开的 FLOEFD 项目…");
      assert.equal(await page.getByTestId("chat-error").count(), 0);
    });
  });

  test("six dropped images attach four with the error; a 4000 × 3000 image is sent as 1600 × 1200", async () => {
    await withShell({}, async ({ page, loopback }) => {
      await dropImages(page, 6, 40, 30);
      await page.getByTestId("attached-image").nth(3).waitFor();
      assert.equal(await page.getByTestId("attached-image").count(), 4);
      assert.deepEqual(await page.getByTestId("chat-error").allTextContents(), ["每条消息最多附加 4 张图片。"]);
      assert.equal(await page.getByRole("button", { name: "附加图片" }).isDisabled(), true);
      for (let i = 0; i < 4; i++) await page.getByRole("button", { name: "移除图片" }).first().click();
      assert.equal(await page.getByTestId("attached-image").count(), 0);

      await dropImages(page, 1, 4000, 3000);
      await page.getByTestId("attached-image").waitFor();
      assert.equal(await sendButton(page).isEnabled(), true, "an image alone can be sent");
      loopback.reply("看到了截图。");
      await sendButton(page).click();
      await answers(page).filter({ hasText: "看到了截图。" }).waitFor({ timeout: 15000 });
      const user = loopback.completions()[0].messages.findLast((m) => m.role === "user");
      const sent = user.content.filter((part) => part.type === "image_url").map((part) => part.image_url.url);
      assert.equal(sent.length, 1);
      assert.deepEqual(imageSize(sent[0]), [1600, 1200]);
      assert.equal(await page.getByTestId("chat-user").locator('img[alt="附加的图片"]').count(), 1);
    });
  });

  test("stop cancels a running turn; history comes back after switching conversations", async () => {
    await withShell({}, async ({ page, loopback }) => {
      loopback.reply({ content: "这个回答不会出现。", holdMs: 4000 });
      await ask(page, "慢慢回答");
      // A turn stopped before its request goes out never asks the service, and the held
      // reply would answer the next question instead: stop it mid-answer.
      await waitFor(() => loopback.completions().length === 1, 15000, "the request to the AI service");
      await page.getByRole("button", { name: "停止", exact: true }).click();
      await sendButton(page).waitFor({ timeout: 5000 });
      assert.equal(await page.getByTestId("chat-error").count(), 0);
      assert.equal(await answers(page).count(), 0);

      loopback.reply("总热耗是 **12 W**。");
      await ask(page, "总热耗是多少？");
      await answers(page).filter({ hasText: "总热耗是 12 W。" }).waitFor({ timeout: 15000 });
      await settled(page);
      const entry = page.getByTestId("sidebar").getByText("总热耗是多少？");
      await entry.waitFor();
      await page.getByRole("button", { name: "新对话" }).click();
      await page.getByTestId("chat-empty").waitFor();
      await entry.click();
      await answers(page).filter({ hasText: "总热耗是 12 W。" }).waitFor();
      assert.deepEqual(await page.getByTestId("chat-user").allInnerTexts(), ["总热耗是多少？"], "the cancelled message was not kept");
    });
  });

  test("an answer goes into a new note, then into the same note again", async () => {
    await withShell({}, async ({ page, host, loopback }) => {
      loopback.reply("总热耗为 12 W。\n\n- 芯片 8 W\n- 电源 4 W");
      await ask(page, "## **[热耗]** 汇总");
      await answers(page).first().getByRole("button", { name: "复制" }).waitFor({ timeout: 15000 });
      // The answer shows as plain text until the Markdown renderer has loaded; rendered it is
      // shorter, so the buttons below it move up: press them once it has rendered.
      await answers(page).first().locator("li").first().waitFor({ timeout: 15000 });
      const menu = () => answers(page).first().getByRole("button", { name: "添加到笔记" });
      await menu().click();
      await page.getByRole("menu").getByText("将此回答添加到").waitFor();
      await page.getByRole("menuitem", { name: "新建笔记" }).click();
      await page.locator("[data-sonner-toast]").filter({ hasText: "已添加到“热耗 汇总”" }).waitFor();

      await menu().click();
      // The menu is pressed once its opening animation is over (on a loaded machine it lasts
      // long enough for a press aimed at a moving item to miss), and each press of the
      // switch is seen before the next.
      await page.waitForFunction(() => {
        const open = document.querySelector("[role=menu]");
        return open !== null && open.getAnimations({ subtree: true }).length === 0;
      });
      const summary = page.getByRole("menuitemcheckbox", { name: "先用 AI 总结" });
      await summary.click();
      await page.locator('[role=menuitemcheckbox][aria-checked=true]').filter({ hasText: "先用 AI 总结" }).waitFor();
      assert.equal(await page.getByRole("menuitem", { name: "新建笔记" }).isVisible(), true, "the menu stays open");
      await summary.click();
      await page.locator('[role=menuitemcheckbox][aria-checked=false]').filter({ hasText: "先用 AI 总结" }).waitFor();
      await page.getByTestId("note-target").filter({ hasText: "热耗 汇总" }).click();
      // The first toast may have timed out by now: the note itself tells.
      const notes = () => {
        const found = [];
        const walk = (dir) => fs.readdirSync(dir, { withFileTypes: true }).forEach((e) =>
          e.isDirectory() ? walk(path.join(dir, e.name)) : e.name.endsWith(".md") && found.push(path.join(dir, e.name)));
        walk(host.home);
        return found;
      };
      const added = () => notes().map((file) => fs.readFileSync(file, "utf8").split("总热耗为 12 W。").length - 1);
      await waitFor(async () => added()[0] === 2, 15000, "the answer added a second time");
      await page.locator("[data-sonner-toast]").filter({ hasText: "已添加到“热耗 汇总”" }).first().waitFor();
      assert.equal(notes().length, 1);
      const text = fs.readFileSync(notes()[0], "utf8");
      assert.match(text, /## 热耗 汇总\n\n总热耗为 12 W。/);
    });
  });

  test("an answer renders math, a Mermaid diagram, copyable code and outside links", async () => {
    await withShell({}, async ({ page, loopback, errors }) => {
      loopback.reply([
        "热阻 \\(R_{th} = \\Delta T / Q\\)，见 [说明](https://example.invalid/doc)。",
        "",
        "```mermaid",
        "graph TD; 芯片-->散热器",
        "```",
        "",
        "```mermaid",
        "```",
        "",
        "```Mermaid",
        "graph TD; A-->",
        "```",
        "",
        "```python",
        "print(1)",
        "```",
        "",
        "- [x] 已检查",
      ].join("\n"));
      await ask(page, "解释热阻");
      const answer = answers(page).first();
      await answer.locator(".katex").first().waitFor({ timeout: 15000 });
      const diagram = answer.locator('[aria-label="图表"] svg');
      await diagram.waitFor({ timeout: 15000 });
      assert.match(await diagram.getAttribute("id"), /^floefd-mermaid-\d+$/);
      const failures = answer.locator(".md-diagram-error");
      await failures.nth(1).waitFor();
      assert.equal(await failures.first().textContent(), "Mermaid diagram is empty");
      assert.notEqual((await failures.nth(1).textContent()).trim(), "", "a syntax error shows its message");
      assert.equal(await page.locator('body > [id^="dfloefd-mermaid-"]').count(), 0, "no scratch element is left behind");
      assert.equal(await answer.getByRole("button", { name: "复制代码" }).count(), 1);
      assert.equal(await answer.getByRole("link", { name: "说明" }).getAttribute("target"), "_blank");
      assert.equal(await answer.locator('input[type="checkbox"][checked]').count(), 1);
      await screenshot(page, "chat-markdown.png");
      assert.deepEqual(errors, []);
    });
  });
});

test("the scripted AI service reads a character split across two body chunks whole", async () => {
  const loop = await startLoopback();
  try {
    const body = Buffer.from(JSON.stringify({ messages: [{ role: "user", content: "散热器的热阻" }] }));
    const cut = body.indexOf(Buffer.from("热")) + 1;
    // Chunked framing by hand: each chunk reaches the server as a data event of its own.
    const frame = (part) => Buffer.concat([Buffer.from(`${part.length.toString(16)}\r\n`), part, Buffer.from("\r\n")]);
    const socket = net.connect(new URL(loop.base).port, "127.0.0.1");
    socket.write(`POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n`);
    socket.write(frame(body.subarray(0, cut)));
    socket.end(Buffer.concat([frame(body.subarray(cut)), Buffer.from("0\r\n\r\n")]));
    await waitFor(() => loop.requests.length === 1, 5000, "the request");
    socket.destroy();
    assert.deepEqual(loop.completions(), [{ messages: [{ role: "user", content: "散热器的热阻" }] }]);
  } finally {
    await loop.close();
  }
});
