// The notes, settings and help pages against the test host. The
// host logs every command a page calls in the order it received them, so the flows can
// assert what the back end saw and when.
import assert from "node:assert/strict";
import { after, describe, test } from "node:test";
import { closeBrowser, putImageOnClipboard, screenshot, withShell } from "./harness.mjs";
import { waitFor } from "./common.mjs";
import { holdCalls, holdTimers } from "./holds.mjs";
import { connectIpc } from "./ipc_client.mjs";

after(closeBrowser);

// A 2×2 PNG.
const PNG_BASE64 =
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==";

async function commands(host) {
  return (await host.control("/__test/command-log")).commands;
}

/** The calls of `name` (and, when given, for the note `id`), with their log positions. */
function calls(log, name, id) {
  return log
    .map((entry, index) => ({ ...entry, index }))
    .filter((e) => e.cmd === name && (id === undefined || e.args?.id === id));
}

/** Makes notes through the back end before the page opens. */
function withNotes(notes) {
  return async ({ host }) => {
    const ipc = await connectIpc(host);
    try {
      for (const [title, content] of notes) await ipc.call("note_create", { title, content });
    } finally {
      ipc.close();
    }
  };
}

async function openNotesPage(page) {
  await page.getByRole("button", { name: "笔记", exact: true }).click();
  await page.getByTestId("page-notes").waitFor();
}

async function openNote(page, id) {
  await page.locator(`[data-note="${id}"]`).click();
  await page.locator(`input[aria-label="笔记标题"]`).and(page.locator(`[value="${id}"]`)).waitFor();
}

/** Types `typed` at the end of the shown live editor's line that reads `line`. */
async function typeAtEndOf(page, line, typed) {
  await page.locator("[data-testid=note-live] .ProseMirror").getByText(line).click();
  await page.keyboard.press("End");
  await page.keyboard.type(typed);
}

const SOURCE = { "zephlor.note-mode": "source" };
const LIVE = { "zephlor.note-mode": "live" };

describe("notes page", { concurrency: true }, () => {
  test("typing then switching notes within 600 ms writes the first before reading the second", async () => {
    const before = withNotes([["甲", "第一篇"], ["乙", "第二篇"]]);
    await withShell({ before, storage: SOURCE }, async ({ page, host, errors }) => {
      await openNotesPage(page);
      await openNote(page, "甲");
      const source = page.getByTestId("note-source");
      assert.equal(await source.inputValue(), "第一篇");
      await source.press("End");
      await source.pressSequentially("，补充");
      await page.locator('[data-note="乙"]').click();
      await page.waitForFunction(() => document.querySelector("[data-testid=note-source]")?.value === "第二篇");
      const log = await commands(host);
      const writes = calls(log, "note_write", "甲");
      const reads = calls(log, "note_read", "乙");
      assert.equal(writes.length, 1, JSON.stringify(log.map((e) => e.cmd)));
      assert.equal(writes[0].args.content, "第一篇，补充");
      assert.equal(reads.length, 1);
      assert.ok(writes[0].index < reads[0].index, "the write reached the back end before the read");
      assert.deepEqual(errors, []);
    });
  });

  test("switching notes while an autosave is on its way reads the second only once the write is done", async () => {
    const before = withNotes([["甲", "第一篇"], ["乙", "第二篇"]]);
    await withShell({ before, storage: SOURCE }, async ({ page, host, errors }) => {
      await holdTimers(page, 600);
      await openNotesPage(page);
      await openNote(page, "甲");
      const source = page.getByTestId("note-source");
      await source.press("End");
      await source.pressSequentially("改");
      // The autosave sends the write, which is held on its way while the other note is chosen.
      await holdCalls(page, "note_write");
      assert.equal(await page.evaluate(() => window.__runHeldTimers()), 1, "an autosave was pending");
      await page.locator('[data-note="乙"]').click();
      await page.evaluate(() => window.__sendHeldCalls());
      await page.waitForFunction(() => document.querySelector("[data-testid=note-source]")?.value === "第二篇");
      assert.deepEqual(await page.evaluate(() => window.__sentNoteCalls), ["note_write", "note_read"]);
      const log = await commands(host);
      const writes = calls(log, "note_write", "甲");
      assert.equal(writes.length, 1);
      assert.equal(writes[0].args.content, "第一篇改");
      assert.ok(writes[0].index < calls(log, "note_read", "乙")[0].index, "the write reached the back end before the read");
      assert.deepEqual(errors, []);
    });
  });

  test("deleting the note whose save is pending does not write it back", async () => {
    const before = withNotes([["待删除", "原文"], ["保留", "另一篇"]]);
    await withShell({ before, storage: SOURCE }, async ({ page, host }) => {
      // The autosave is held until the note is deleted, however slow the machine.
      await holdTimers(page, 600);
      await openNotesPage(page);
      await openNote(page, "待删除");
      await page.getByTestId("note-source").pressSequentially("改");
      assert.equal(await page.evaluate(() => window.__heldTimers()), 1, "an autosave is pending");
      await page.locator('li:has([data-note="待删除"]) button[aria-label="删除笔记"]').click({ force: true });
      await page.getByRole("alertdialog").getByText("删除笔记“待删除”？此操作无法撤销。").waitFor();
      await page.getByRole("button", { name: "删除", exact: true }).click();
      await page.locator('[data-note="待删除"]').waitFor({ state: "detached" });
      assert.equal(await page.getByText("选择一篇笔记，或新建笔记。").count(), 1, "the editor was cleared");
      // A held autosave runs now, if the delete left one; nothing writes the note back.
      await page.evaluate(() => window.__runHeldTimers());
      await page.waitForTimeout(300);
      const log = await commands(host);
      assert.equal(calls(log, "note_write", "待删除").length, 0);
      assert.equal(calls(log, "note_delete", "待删除").length, 1);
      const ipc = await connectIpc(host);
      try {
        const ids = (await ipc.call("notes_list")).map((n) => n.id);
        assert.deepEqual(ids, ["保留"]);
      } finally {
        ipc.close();
      }
    });
  });

  test("renaming a note to its own id or to blanks calls nothing; Escape restores the field", async () => {
    const before = withNotes([["会议记录", "内容"]]);
    await withShell({ before, storage: SOURCE }, async ({ page, host }) => {
      await openNotesPage(page);
      await openNote(page, "会议记录");
      const title = page.getByRole("textbox", { name: "笔记标题" });
      for (const text of ["会议记录", "   ", "  会议记录  ", ""]) {
        await title.fill(text);
        await title.press("Enter");
        assert.equal(await title.inputValue(), "会议记录");
      }
      await title.fill("另一个名字");
      await title.press("Escape");
      assert.equal(await title.inputValue(), "会议记录");
      assert.equal(calls(await commands(host), "note_rename").length, 0);
      // A real rename goes through and the note stays open under its new id.
      await title.fill("周会");
      await title.press("Enter");
      await page.locator('[data-note="周会"][aria-current="true"]').waitFor();
      assert.equal(await page.locator('[data-note="会议记录"]').count(), 0);
      assert.deepEqual(calls(await commands(host), "note_rename").map((c) => c.args), [{ id: "会议记录", title: "周会" }]);
    });
  });

  test("a pasted image is saved, linked in the note and shown through the note scheme", async () => {
    const before = withNotes([["带图", "图如下：\n"]]);
    await withShell({ before, storage: SOURCE }, async ({ page, host }) => {
      await openNotesPage(page);
      await openNote(page, "带图");
      const source = page.getByTestId("note-source");
      await putImageOnClipboard(page, Buffer.from(PNG_BASE64, "base64"));
      await source.press("Control+End");
      await source.press("Control+v");
      await page.waitForFunction(() => /!\[\]\(assets\//.test(document.querySelector("[data-testid=note-source]").value));
      const text = await source.inputValue();
      assert.match(text, /^图如下：\n!\[\]\(assets\/\d{8}-\d{6}\.png\)$/);
      const saves = calls(await commands(host), "note_save_image");
      assert.equal(saves.length, 1);
      // The caret stands after the inserted link.
      assert.equal(await source.evaluate((a) => a.selectionStart), text.length);
      await page.getByRole("tab", { name: "预览" }).click();
      const image = page.locator("[data-testid=note-editor] img");
      await image.waitFor();
      assert.match(await image.getAttribute("src"), /\/__scheme\/note\/assets%2F\d{8}-\d{6}\.png$/);
      await page.waitForFunction(() => document.querySelector("[data-testid=note-editor] img")?.naturalWidth === 2);
      await screenshot(page, "notes-preview.png");
    });
  });

  test("opening a note in live mode and leaving it writes nothing; an edit there is saved", async () => {
    const text = "# 标题\n\n* 第一项\n* 第二项\n\n一段   文字__加粗__\n\n```mermaid\ngraph LR; A-->B\n```\n";
    const before = withNotes([["实时", text], ["另一篇", "x"]]);
    await withShell({ before, storage: { "zephlor.note-mode": "live" } }, async ({ page, host, errors }) => {
      await openNotesPage(page);
      await openNote(page, "实时");
      const editor = page.locator("[data-testid=note-live] .ProseMirror");
      await editor.getByText("第二项").waitFor();
      await page.locator(".note-diagram svg").waitFor();
      await screenshot(page, "notes-live.png");
      await page.waitForTimeout(800);
      await openNote(page, "另一篇");
      await page.getByRole("button", { name: "设置", exact: true }).click();
      await page.waitForTimeout(100);
      const written = calls(await commands(host), "note_write");
      assert.equal(written.length, 0, `nothing was written: ${JSON.stringify(written)}`);

      await openNotesPage(page);
      await openNote(page, "另一篇");
      await page.locator("[data-testid=note-live] .ProseMirror").getByText("x").click();
      await page.keyboard.press("End");
      await page.keyboard.type("yz");
      await page.waitForFunction(async () => true);
      await page.waitForTimeout(900);
      const writes = calls(await commands(host), "note_write", "另一篇");
      assert.equal(writes.length, 1);
      assert.match(writes[0].args.content, /xyz/);
      assert.deepEqual(errors, []);
    });
  });

  test("in live mode an edit reaches its own note when another is opened at once, and going back shows it", async () => {
    const before = withNotes([["甲", "第一篇"], ["乙", "第二篇"]]);
    await withShell({ before, storage: LIVE }, async ({ page, host, errors }) => {
      // The autosave is held, however slow the machine: the switch collects the edit.
      await holdTimers(page, 600);
      const live = page.locator("[data-testid=note-live] .ProseMirror");
      await openNotesPage(page);
      await openNote(page, "甲");
      await typeAtEndOf(page, "第一篇", "改");
      assert.equal(await page.evaluate(() => window.__heldTimers()), 1, "an autosave is pending");
      await page.locator('[data-note="乙"]').click();
      await live.getByText("第二篇").waitFor();
      let log = await commands(host);
      const writes = calls(log, "note_write", "甲");
      const reads = calls(log, "note_read", "乙");
      assert.equal(writes.length, 1, JSON.stringify(log.map((e) => e.cmd)));
      assert.match(writes[0].args.content, /^第一篇改\s*$/);
      assert.ok(writes[0].index < reads[0].index, "the write reached the back end before the read");

      // Back to the first note (its editor was kept): the edit is there, and a new one
      // is saved to that note only.
      await openNote(page, "甲");
      await typeAtEndOf(page, "第一篇改", "二");
      assert.equal(await page.evaluate(() => window.__runHeldTimers()), 1, "an autosave was pending");
      await waitFor(async () => calls(await commands(host), "note_write", "甲").length === 2, 10000, "the autosave");
      log = await commands(host);
      assert.match(calls(log, "note_write", "甲").at(-1).args.content, /^第一篇改二\s*$/);
      assert.equal(calls(log, "note_write", "乙").length, 0);
      assert.equal(await page.locator("[data-testid=note-live]").count(), 1, "one editor is shown");
      assert.deepEqual(errors, []);
    });
  });

  test("a kept live editor is not used once its note changed elsewhere, and a deleted note is not written back", async () => {
    const before = withNotes([["甲", "第一篇"], ["乙", "第二篇"]]);
    await withShell({ before, storage: LIVE }, async ({ page, host, errors }) => {
      const live = page.locator("[data-testid=note-live] .ProseMirror");
      await openNotesPage(page);
      await openNote(page, "甲");
      await live.getByText("第一篇").waitFor();
      await openNote(page, "乙");
      await live.getByText("第二篇").waitFor();
      const ipc = await connectIpc(host);
      try {
        await ipc.call("note_append", { id: "甲", content: "追加的一段" });
      } finally {
        ipc.close();
      }
      await openNote(page, "甲");
      await live.getByText("追加的一段").waitFor();
      assert.equal(calls(await commands(host), "note_write").length, 0, "opening wrote nothing");

      // An edit of 乙, saved when 甲 is opened; then 乙 (its editor kept) is deleted.
      await openNote(page, "乙");
      await typeAtEndOf(page, "第二篇", "改");
      await openNote(page, "甲");
      await page.locator('li:has([data-note="乙"]) button[aria-label="删除笔记"]').click({ force: true });
      await page.getByRole("button", { name: "删除", exact: true }).click();
      await page.locator('[data-note="乙"]').waitFor({ state: "detached" });
      await page.waitForTimeout(900);
      const log = await commands(host);
      const deleted = calls(log, "note_delete", "乙");
      const written = calls(log, "note_write", "乙");
      assert.equal(deleted.length, 1);
      assert.equal(written.length, 1, "the edit was saved when the other note was opened");
      assert.ok(written[0].index < deleted[0].index, "nothing written after the delete");
      assert.equal(calls(log, "note_write", "甲").length, 0);
      assert.deepEqual(errors, []);
    });
  });

  test("Ctrl and the wheel zoom the note in tenths up to 250 %, and the button resets it", async () => {
    const before = withNotes([["缩放", "文字"]]);
    await withShell({ before, storage: { ...SOURCE, "zephlor.note-zoom": "2.3" } }, async ({ page }) => {
      await openNotesPage(page);
      await openNote(page, "缩放");
      const zoom = page.getByTestId("note-zoom");
      assert.equal(await zoom.textContent(), "230%");
      await page.getByTestId("note-source").hover();
      await page.keyboard.down("Control");
      for (let i = 0; i < 4; i++) await page.mouse.wheel(0, -100);
      await page.keyboard.up("Control");
      await page.waitForFunction(() => document.querySelector("[data-testid=note-zoom]")?.textContent === "250%");
      assert.equal(await page.evaluate(() => localStorage.getItem("zephlor.note-zoom")), "2.5");
      assert.equal(await page.getByTestId("note-source").evaluate((a) => a.style.fontSize), "35px");
      await zoom.click();
      await zoom.waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => localStorage.getItem("zephlor.note-zoom")), "1");
    });
  });
});

describe("settings page", { concurrency: true }, () => {
  async function openSettings(page) {
    await page.getByRole("button", { name: "设置", exact: true }).click();
    await page.getByRole("button", { name: "常规" }).click();
    await page.getByRole("region", { name: "网络连接" }).waitFor();
  }

  const saves = async (host) => calls(await commands(host), "save_settings");

  test("the proxy switch saves at once and the address once, 700 ms after the last keystroke", async () => {
    await withShell({}, async ({ page, host }) => {
      await openSettings(page);
      // Timers of 700 ms are held, so neither a slow machine nor a slow keystroke can fire
      // the address's save early: the switch's save must come without one.
      await holdTimers(page, 700);
      await page.getByRole("switch", { name: "使用代理" }).click();
      await waitFor(async () => (await saves(host)).length === 1, 15000, "the switch's save");
      assert.equal((await saves(host))[0].args.settings.ai.use_proxy, true);
      assert.equal(await page.evaluate(() => window.__heldTimers()), 0, "the switch waits for nothing");

      await page.getByRole("textbox", { name: "代理地址" }).pressSequentially("http://127.0.0.1:3128", { delay: 30 });
      assert.equal(await page.evaluate(() => window.__heldTimers()), 1, "each keystroke moves the one 700 ms save");
      assert.equal((await saves(host)).length, 1, "no save while typing");
      assert.equal(await page.evaluate(() => window.__runHeldTimers()), 1);
      await waitFor(async () => (await saves(host)).length === 2, 15000, "the address's save");
      await page.waitForTimeout(300);
      const all = await saves(host);
      assert.equal(all.length, 2, "one save for the whole address");
      assert.equal(all[1].args.settings.ai.proxy, "http://127.0.0.1:3128");
      await screenshot(page, "settings.png");
    });
  });

  test("the connection test sends the unsaved form, and the python member is kept on save", async () => {
    await withShell({}, async ({ page, host }) => {
      await openSettings(page);
      // The address's delayed save is held: the test must go before it however slow the machine.
      await holdTimers(page, 700);
      await page.getByRole("switch", { name: "使用代理" }).click();
      await page.getByRole("textbox", { name: "代理地址" }).fill("http://127.0.0.1:9");
      await page.getByRole("button", { name: "测试连接" }).click();
      await page.getByTestId("connection-rows").waitFor();
      const log = await commands(host);
      const test = calls(log, "test_connection");
      assert.equal(test.length, 1);
      assert.equal(test[0].args.settings.ai.proxy, "http://127.0.0.1:9");
      assert.ok(
        !calls(log, "save_settings").some((s) => s.index < test[0].index && s.args.settings.ai.proxy === "http://127.0.0.1:9"),
        "the address was not saved before the test",
      );
      // python is never shown, and the whole record is sent back.
      assert.equal(await page.getByText("python", { exact: false }).count(), 0);
      const loaded = (await connectIpc(host).then(async (ipc) => {
        try {
          return await ipc.call("get_settings");
        } finally {
          ipc.close();
        }
      })).settings;
      await page.getByRole("button", { name: "保存设置" }).click();
      await page.getByText("设置已保存").waitFor();
      const saved = (await saves(host)).at(-1).args.settings;
      assert.equal(saved.bridge.python, loaded.bridge.python);
    });
  });

  test("a process id beyond 32 bits is saved as 0 and digits before letters as their number", async () => {
    await withShell({}, async ({ page, host }) => {
      await openSettings(page);
      const pid = page.getByRole("textbox", { name: "进程 ID" });
      for (const [text, value] of [["99999999999", 0], ["1234abc", 1234], ["abc", 0]]) {
        const count = (await saves(host)).length;
        await pid.fill(text);
        await pid.blur();
        while ((await saves(host)).length === count) await page.waitForTimeout(20);
        assert.equal((await saves(host)).at(-1).args.settings.bridge.pid, value, text);
      }
      assert.equal(await page.locator("[data-sonner-toast][data-type=error]").count(), 0, "every save succeeded");
    });
  });
});

describe("help page", { concurrency: true }, () => {
  test("the guide shows with its diagrams; a locked architecture request shows the guide", async () => {
    const passcode = process.env.ZEPHLOR_DEBUG_KEY ?? "";
    await withShell({ storage: passcode ? { "zephlor.debug-key": passcode } : {} }, async ({ page }) => {
      await page.getByRole("menuitem", { name: "帮助" }).click();
      await page.getByRole("menuitem", { name: "使用说明" }).click();
      await page.getByTestId("help-usage").waitFor();
      assert.equal(await page.getByRole("heading", { name: "帮助 · 使用说明" }).count(), 1);
      const images = page.locator("[data-testid=help-usage] img");
      await page.waitForFunction(() => [...document.querySelectorAll("[data-testid=help-usage] img")].length === 2
        && [...document.querySelectorAll("[data-testid=help-usage] img")].every((i) => i.naturalWidth > 0));
      assert.equal(await images.count(), 2);
      if (!passcode) return;
      await page.getByRole("menuitem", { name: "帮助" }).click();
      await page.getByRole("menuitem", { name: "架构与实现" }).click();
      await page.getByTestId("help-architecture").waitFor();
      // Locking again while the architecture page is asked for shows the guide.
      await page.evaluate(() => {
        localStorage.setItem("zephlor.debug-key", "wrong");
        window.dispatchEvent(new CustomEvent("zephlor:storage", { detail: "zephlor.debug-key" }));
      });
      await page.getByTestId("help-usage").waitFor();
      assert.equal(await page.getByRole("heading", { name: "帮助 · 使用说明" }).count(), 1);
    });
  });
});
