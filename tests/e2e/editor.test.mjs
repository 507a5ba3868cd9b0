// The notes editors with real keys and a real clipboard, in the window's engine: what is
// typed or pasted is what the note file holds afterwards.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, describe, test } from "node:test";
import { closeBrowser, putImageOnClipboard, withShell } from "./harness.mjs";
import { waitFor } from "./common.mjs";
import { holdCalls, holdTimers } from "./holds.mjs";
import { connectIpc } from "./ipc_client.mjs";

after(closeBrowser);

// A 2×2 PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==",
  "base64",
);

const LIVE = { "zephlor.note-mode": "live" };
const SOURCE = { "zephlor.note-mode": "source" };
const EDITORS = { live: "[data-testid=note-live] .ProseMirror", source: "[data-testid=note-source]" };

/** A `before` hook for withShell that stores these notes, given as [title, content]. */
const storingNotes = (notes) => async ({ host }) => {
  const ipc = await connectIpc(host);
  try {
    for (const [title, content] of notes) await ipc.call("note_create", { title, content });
  } finally {
    ipc.close();
  }
};

async function commands(host) {
  return (await host.control("/__test/command-log")).commands;
}

/** Opens the notes page and makes a new note there; its id. */
async function newNote(page) {
  await page.getByRole("button", { name: "笔记", exact: true }).click();
  await page.getByTestId("page-notes").waitFor();
  await page.getByRole("button", { name: "新建笔记" }).click();
  const title = page.locator('input[aria-label="笔记标题"]');
  await title.waitFor();
  return title.inputValue();
}

/** The note's text as stored, once the page has left the note (which writes its edits). */
async function storedNote(page, host, id) {
  await page.getByRole("button", { name: "对话", exact: true }).click();
  await page.getByTestId("page-notes").waitFor({ state: "detached" });
  const ipc = await connectIpc(host);
  try {
    return await ipc.call("note_read", { id });
  } finally {
    ipc.close();
  }
}

/** The files saved under the notes folder's assets, relative to that folder. */
function savedAssets(home) {
  const found = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (path.basename(dir) === "assets") found.push({ name: `assets/${entry.name}`, bytes: fs.readFileSync(full) });
    }
  };
  walk(home);
  return found;
}

describe("notes editors with real input", { concurrency: true }, () => {
  test("Markdown block shortcuts typed in the live editor give a heading and a list", async () => {
    await withShell({ storage: LIVE }, async ({ page, host, errors }) => {
      const id = await newNote(page);
      const editor = page.locator(EDITORS.live);
      await editor.click();
      for (const [i, line] of ["# Heading here", "- item one", "second item"].entries()) {
        if (i > 0) await page.keyboard.press("Enter");
        await page.keyboard.type(line);
      }
      await editor.locator("li").getByText("second item").waitFor();
      assert.deepEqual(await editor.locator("h1").allTextContents(), ["Heading here"]);
      assert.deepEqual(await editor.locator("li").allTextContents(), ["item one", "second item"]);
      const text = await storedNote(page, host, id);
      assert.match(text, /^# Heading here\n\n([*-]) item one\n\1 second item\n*$/);
      assert.deepEqual(errors, []);
    });
  });

  test("a task item typed in the live editor is ticked and cleared by a click on its box", async () => {
    await withShell({ storage: LIVE }, async ({ page, host, errors }) => {
      const id = await newNote(page);
      const editor = page.locator(EDITORS.live);
      await editor.click();
      await page.keyboard.type("- [ ] buy milk");
      const box = editor.locator("li input[type=checkbox]");
      await box.waitFor();
      assert.equal(await box.evaluate((el) => el.checked), false);
      await box.click();
      await page.waitForFunction((sel) => document.querySelector(sel)?.checked === true, `${EDITORS.live} li input[type=checkbox]`);
      await page.keyboard.type(" today");
      assert.deepEqual(await editor.locator("li").allTextContents(), ["buy milk today"]);
      assert.match(await storedNote(page, host, id), /^[*-] \[x\] buy milk today\n*$/);
      assert.deepEqual(errors, []);
    });
  });

  for (const mode of ["live", "source"]) {
    test(`an image pasted with Ctrl+V in ${mode} mode is saved under assets and linked in the note`, async () => {
      await withShell({ storage: mode === "live" ? LIVE : SOURCE }, async ({ page, host, errors }) => {
        const id = await newNote(page);
        await putImageOnClipboard(page, PNG);
        await page.locator(EDITORS[mode]).click();
        await page.keyboard.press("Control+v");
        await waitForCall(page, host, "note_save_image");
        // Left once the link is in the note, as a person sees it: the image's save answers
        // after the call goes out.
        if (mode === "live") await page.locator(`${EDITORS.live} img`).waitFor();
        else await page.waitForFunction((sel) => /!\[[^\]]*\]\(assets\//.test(document.querySelector(sel)?.value ?? ""), EDITORS.source);
        const text = await storedNote(page, host, id);
        const assets = savedAssets(host.home);
        assert.equal(assets.length, 1, JSON.stringify(assets.map((a) => a.name)));
        assert.deepEqual(assets[0].bytes, PNG);
        assert.match(text, new RegExp(`!\\[[^\\]]*\\]\\(${assets[0].name.replace(/\./g, "\\.")}\\)`));
        assert.doesNotMatch(text, /blob:/);
        assert.deepEqual(errors, []);
      });
    });
  }

  // The image's save is held back until the note is left: its link still goes into the
  // note it was pasted into, where it was pasted, and is saved.
  const showing = (page, title) => page.locator(`input[aria-label="笔记标题"][value="${title}"]`).waitFor();
  const otherNote = async (page) => {
    await page.locator('[data-note="乙"]').click();
    await showing(page, "乙");
  };
  // How the note is left, and how many images are pasted first.
  const leaving = {
    "opens another note": { pastes: 1, leave: otherNote },
    "leaves the notes page": {
      pastes: 2,
      leave: async (page) => {
        await page.getByRole("button", { name: "对话", exact: true }).click();
        await page.getByTestId("page-notes").waitFor({ state: "detached" });
      },
    },
    "opens another note and comes back": {
      pastes: 1,
      back: true,
      leave: async (page) => {
        await otherNote(page);
        await page.locator('[data-note="甲"]').click();
        await showing(page, "甲");
      },
    },
  };
  /** Opens the note 甲 of `mode`'s editor with the caret after its first paragraph; the editor. */
  async function caretAfterFirstParagraph(page, mode) {
    await page.getByRole("button", { name: "笔记", exact: true }).click();
    await page.locator('[data-note="甲"]').click();
    const editor = page.locator(EDITORS[mode]);
    if (mode === "live") {
      await editor.getByText("第一段").click();
      await page.keyboard.press("End");
    } else {
      await editor.waitFor();
      await editor.evaluate((el) => el.setSelectionRange(3, 3));
      await editor.focus();
    }
    return editor;
  }
  /** Pastes the image on the clipboard `times` times; resolves once all their saves are held. */
  async function pasteHeld(page, times) {
    for (let i = 1; i <= times; i++) {
      await page.keyboard.press("Control+v");
      await page.waitForFunction((n) => window.__heldCalls("note_save_image") === n, i);
    }
  }
  const twoNotes = () => storingNotes([["甲", "第一段\n\n第二段\n"], ["乙", "乙的正文\n"]]);
  for (const mode of ["live", "source"]) {
    for (const [how, { pastes, leave, back }] of Object.entries(leaving)) {
      const what = pastes === 1 ? "an image pasted" : "two images pasted";
      const linked = pastes === 1 ? "is linked in its note" : "are linked in their note";
      test(`${what} in ${mode} mode ${linked} when the user ${how} before the save answers`, async () => {
        await withShell({ storage: mode === "live" ? LIVE : SOURCE, before: twoNotes() }, async ({ page, host, errors }) => {
          await caretAfterFirstParagraph(page, mode);
          await putImageOnClipboard(page, PNG);
          await holdCalls(page, "note_save_image");
          await pasteHeld(page, pastes);
          await leave(page);
          await page.evaluate(() => window.__sendHeldCalls());
          const ipc = await connectIpc(host);
          try {
            const linked = async () => ((await ipc.call("note_read", { id: "甲" })).match(/assets\//g) ?? []).length === pastes;
            await waitFor(linked, 15000, "the links in the note");
            // In the order saved: a second image saved within the same second is named "-2".
            const assets = savedAssets(host.home).map((a) => a.name).sort((a, b) => a.length - b.length || a.localeCompare(b));
            assert.equal(assets.length, pastes, JSON.stringify(assets));
            // The image block writes its size as the image's text.
            const links = assets.map((name) => (mode === "live" ? `![1.00](${name})` : `![](${name})`));
            const text = await ipc.call("note_read", { id: "甲" });
            const expected = mode === "live" ? `第一段\n\n${links.join("\n\n")}\n\n第二段\n` : `第一段${links.join("")}\n\n第二段\n`;
            assert.equal(text, expected);
            assert.equal(await ipc.call("note_read", { id: "乙" }), "乙的正文\n");
            // The note open again shows them: its editor's next save keeps them.
            if (back && mode === "source") assert.equal(await page.locator(EDITORS.source).inputValue(), expected);
            if (back && mode === "live") await page.locator(`${EDITORS.live} img`).waitFor();
          } finally {
            ipc.close();
          }
          assert.equal(await page.locator("[data-sonner-toast]").count(), 0);
          assert.deepEqual(errors, []);
        });
      });
    }
  }

  for (const mode of ["live", "source"]) {
    test(`an image saved in ${mode} mode while its note is left behind a write on its way is linked there before the next note opens`, async () => {
      await withShell({ storage: mode === "live" ? LIVE : SOURCE, before: twoNotes() }, async ({ page, host, errors }) => {
        await caretAfterFirstParagraph(page, mode);
        // The autosave only when the flow runs it: the leave alone writes the note.
        await holdTimers(page, 600);
        await page.keyboard.type("改");
        await putImageOnClipboard(page, PNG);
        await holdCalls(page, ["note_save_image", "note_write"]);
        await pasteHeld(page, 1);
        await page.locator('[data-note="乙"]').click();
        await page.waitForFunction(() => window.__heldCalls("note_write") === 1);
        // The image is saved while the leave waits for its write: the link goes into the
        // editor still shown.
        await page.evaluate(() => window.__sendHeldCalls("note_save_image"));
        if (mode === "live") await page.locator(`${EDITORS.live} img`).waitFor();
        else await page.waitForFunction((sel) => /assets\//.test(document.querySelector(sel)?.value ?? ""), EDITORS.source);
        await page.evaluate(() => window.__stopHolding("note_write"));
        await showing(page, "乙");
        const editor = page.locator(EDITORS[mode]);
        if (mode === "live") await editor.getByText("乙的正文").click();
        else await editor.focus();
        await page.keyboard.press("End");
        await page.keyboard.type("！");
        await page.evaluate(() => window.__runHeldTimers());
        const [asset] = savedAssets(host.home).map((a) => a.name);
        const link = mode === "live" ? `\n\n![1.00](${asset})\n\n` : `![](${asset})\n\n`;
        const ipc = await connectIpc(host);
        try {
          const texts = async () => [await ipc.call("note_read", { id: "甲" }), await ipc.call("note_read", { id: "乙" })];
          await waitFor(async () => (await texts())[1] === "乙的正文！\n", 15000, "the second note's autosave");
          assert.deepEqual(await texts(), [`第一段改${link}第二段\n`, "乙的正文！\n"]);
        } finally {
          ipc.close();
        }
        const log = (await commands(host)).filter((c) => c.args?.id === "甲" || c.args?.id === "乙");
        const linked = log.findIndex((c) => c.cmd === "note_write" && c.args.content.includes("assets/"));
        const read = log.findIndex((c) => c.cmd === "note_read" && c.args.id === "乙");
        assert.ok(linked >= 0 && linked < read, "the link was written before the second note was read");
        assert.deepEqual(errors, []);
      });
    });
  }

  test("an image pasted into a note deleted before the image is saved is not linked anywhere", async () => {
    await withShell({ storage: LIVE, before: twoNotes() }, async ({ page, host, errors }) => {
      await caretAfterFirstParagraph(page, "live");
      await putImageOnClipboard(page, PNG);
      await holdCalls(page, "note_save_image");
      await pasteHeld(page, 1);
      await page.locator('li:has([data-note="甲"]) button[aria-label="删除笔记"]').click({ force: true });
      await page.getByRole("alertdialog").getByRole("button", { name: "删除", exact: true }).click();
      await page.locator('[data-note="甲"]').waitFor({ state: "detached" });
      await page.evaluate(() => window.__sendHeldCalls());
      await page.waitForFunction(() => window.__answeredCalls() === 1);
      // Opening a note waits for the page's writes before it, a link of the image included.
      await page.locator('[data-note="乙"]').click();
      await showing(page, "乙");
      assert.equal(savedAssets(host.home).length, 1);
      const log = await commands(host);
      const deleted = log.findIndex((c) => c.cmd === "note_delete");
      assert.deepEqual(log.slice(deleted).filter((c) => c.args?.id === "甲").map((c) => c.cmd), ["note_delete"]);
      const ipc = await connectIpc(host);
      try {
        assert.deepEqual((await ipc.call("notes_list")).map((n) => n.id), ["乙"]);
      } finally {
        ipc.close();
      }
      assert.equal(await page.locator("[data-sonner-toast]").count(), 0);
      assert.deepEqual(errors, []);
    });
  });

  test("Ctrl+B in the live editor makes the text bold and leaves the sidebar open", async () => {
    await withShell({ storage: LIVE }, async ({ page, host, errors }) => {
      const id = await newNote(page);
      const sidebarWidth = () => page.locator("#sidebar").evaluate((el) => el.getBoundingClientRect().width);
      assert.ok((await sidebarWidth()) > 200);
      await page.locator(EDITORS.live).click();
      await page.keyboard.press("Control+b");
      await page.keyboard.type("bold");
      await page.locator(`${EDITORS.live} strong`).waitFor();
      assert.ok((await sidebarWidth()) > 200, "the sidebar stayed open");
      assert.match(await storedNote(page, host, id), /^\*\*bold\*\*\n*$/);
      assert.deepEqual(errors, []);
    });
  });

  test("the live editor's list items are boxes in the flow, not positioned ones, and a plain item is one element", async () => {
    // The engine makes a layer of every positioned box, and a key's layout and paint go
    // through all the layers of the note: a long note has thousands of items. Each element
    // in the editable also adds to every caret move's cost, so a bullet or a number is
    // drawn by the style sheet, not by elements of its own.
    const before = storingNotes([["清单", "- 风扇\n- 散热器\n\n1. 网格\n2. 求解\n\n- [ ] 检查\n"]]);
    await withShell({ storage: LIVE, before }, async ({ page, errors }) => {
      await page.getByRole("button", { name: "笔记", exact: true }).click();
      await page.locator('[data-note="清单"]').click();
      const items = page.locator(`${EDITORS.live} li`);
      await items.nth(4).waitFor();
      const positions = await items.evaluateAll((lis) => lis.map((li) => getComputedStyle(li).position));
      assert.deepEqual(positions, Array(5).fill("static"));
      assert.deepEqual(await items.allTextContents(), ["风扇", "散热器", "网格", "求解", "检查"]);
      const plain = await items.evaluateAll((lis) =>
        lis.slice(0, 4).map((li) => ({
          elements: li.querySelectorAll("*").length,
          marker: getComputedStyle(li, "::before").content === "none" ? null : (li.dataset.label ?? "bullet"),
          indent: Math.round(li.firstElementChild.getBoundingClientRect().left - li.getBoundingClientRect().left),
        })),
      );
      assert.deepEqual(plain, [
        { elements: 1, marker: "bullet", indent: 34 },
        { elements: 1, marker: "bullet", indent: 34 },
        { elements: 1, marker: "1.", indent: 34 },
        { elements: 1, marker: "2.", indent: 34 },
      ]);
      assert.equal(await items.nth(4).locator("input[type=checkbox]").count(), 1);
      assert.deepEqual(errors, []);
    });
  });

  test("the live editor's code loads once the notes list is shown, before a note is opened", async () => {
    await withShell({ storage: LIVE }, async ({ page, errors }) => {
      await page.getByRole("button", { name: "笔记", exact: true }).click();
      await page.getByTestId("page-notes").waitFor();
      await page.waitForFunction(() =>
        performance.getEntriesByType("resource").some((e) => /\/LiveEditor-[^/]*\.js$/.test(new URL(e.name).pathname)),
      );
      assert.equal(await page.locator(EDITORS.live).count(), 0);
      assert.deepEqual(errors, []);
    });
  });

  // The editor's feature views are made after it is shown: used at once, each still works
  // once it is there, and what is typed meanwhile stays.
  test("in a note just opened, the slash menu, selection toolbar, block handle and link preview work", async () => {
    const before = storingNotes([["功能", "# 功能\n\n第一段 [链接](https://example.com/)\n"]]);
    await withShell({ storage: LIVE, before }, async ({ page, host, errors }) => {
      await page.getByRole("button", { name: "笔记", exact: true }).click();
      await page.locator('[data-note="功能"]').click();
      const editor = page.locator(EDITORS.live);
      const shown = (selector) => page.locator(`${selector}[data-show=true]`).waitFor();
      await editor.locator("h1").click();
      await page.keyboard.press("End");
      await page.keyboard.type("甲");
      await page.keyboard.press("Enter");
      await page.keyboard.type("/");
      await shown(".milkdown-slash-menu");
      await page.keyboard.press("Backspace");
      await page.keyboard.press("Backspace");
      await page.locator(".milkdown-slash-menu[data-show=false]").waitFor({ state: "attached" });

      await page.keyboard.press("ArrowUp");
      await page.keyboard.press("End");
      await page.keyboard.press("Shift+Home");
      await shown(".milkdown-toolbar");
      await page.locator('.milkdown-toolbar [aria-label="Bold"]').click();
      await editor.locator("h1 strong").waitFor();

      await editor.locator("p").first().hover();
      await shown(".milkdown-block-handle");
      await editor.locator("a").hover();
      await shown(".milkdown-link-preview");
      assert.match(await storedNote(page, host, "功能"), /^# \*\*功能甲\*\*\n\n第一段 \[链接\]\(https:\/\/example\.com\/\)\n*$/);
      assert.deepEqual(errors, []);
    });
  });

  test("Tab from the note's title reaches the open live editor, never a kept one under it", async () => {
    const before = storingNotes([["甲", "甲的正文\n"], ["乙", "乙的正文\n"]]);
    await withShell({ storage: LIVE, before }, async ({ page, errors }) => {
      await page.getByRole("button", { name: "笔记", exact: true }).click();
      for (const [title, body] of [["甲", "甲的正文"], ["乙", "乙的正文"]]) {
        await page.locator(`[data-note="${title}"]`).click();
        await page.waitForFunction((t) => document.querySelector("[data-testid=note-live] .ProseMirror p")?.textContent === t, body);
      }
      await page.locator('input[aria-label="笔记标题"]').click();
      let reached = null;
      for (let i = 0; i < 12 && reached === null; i++) {
        await page.keyboard.press("Tab");
        reached = await page.evaluate(() => document.activeElement?.closest(".ProseMirror")?.textContent ?? null);
      }
      assert.equal(reached, "乙的正文");
      assert.deepEqual(errors, []);
    });
  });

  test("opening notes one after another never makes a live editor the last element of its box", async () => {
    // The page's styles have `:last-child` rules, and the engine restyles the whole of an
    // element that starts or stops being the last child: a large note's editor took most
    // of a second each time another note was opened after it.
    const titles = ["一", "二", "三", "四", "一"];
    const before = storingNotes(titles.slice(0, 4).map((title) => [title, `${title}的正文\n`]));
    await withShell({ storage: LIVE, before }, async ({ page, errors }) => {
      await page.getByRole("button", { name: "笔记", exact: true }).click();
      const seen = [];
      for (const title of titles) {
        await page.locator(`[data-note="${title}"]`).click();
        await page.waitForFunction((t) => document.querySelector("[data-testid=note-live] .ProseMirror p")?.textContent === t, `${title}的正文`);
        seen.push(
          await page.evaluate(() =>
            [...document.querySelector("[data-testid=note-editor]").children]
              .filter((box) => box.querySelector(".ProseMirror"))
              .map((box) => box.matches(":last-child")),
          ),
        );
      }
      // Three editors are kept: the fourth note drops the first one's, and the first comes back.
      assert.deepEqual(seen, [[false], [false, false], [false, false, false], [false, false, false], [false, false, false]]);
      assert.deepEqual(errors, []);
    });
  });

  test("with the caret in the live editor of a long note the page runs no animation and draws its own scrollbars", async () => {
    const lines = Array.from({ length: 80 }, (_, i) => `段落 ${i}，风扇曲线与自然对流。`);
    const before = storingNotes([["长笔记", lines.join("\n\n")]]);
    await withShell({ storage: LIVE, before }, async ({ page, errors }) => {
      await page.getByRole("button", { name: "笔记", exact: true }).click();
      await page.locator('[data-note="长笔记"]').click();
      await page.locator(`${EDITORS.live} p`).first().click();
      await page.keyboard.press("End");
      await page.waitForFunction(() => document.activeElement?.classList.contains("ProseMirror"));
      // An animation (a blinking caret drawn by the page) repaints while nobody does
      // anything, unlike a transition, which ends with the change that started it. The
      // engine's overlay scrollbars fade in and out after each pointer move and take no
      // room; a scrollbar drawn by the page does.
      const idle = await page.locator(EDITORS.live).evaluate((editor) => {
        const scrolls = (el) => /auto|scroll/.test(getComputedStyle(el).overflowY) && el.scrollHeight > el.clientHeight;
        let scroller = editor;
        while (scroller && !scrolls(scroller)) scroller = scroller.parentElement;
        return {
          animations: document
            .getAnimations()
            .filter((a) => !(a instanceof CSSTransition))
            .map((a) => a.animationName ?? a.constructor.name),
          scrollbar: scroller ? scroller.offsetWidth - scroller.clientWidth : null,
        };
      });
      assert.deepEqual(idle.animations, []);
      assert.ok(idle.scrollbar > 0, `scrollbar width ${idle.scrollbar}`);
      assert.deepEqual(errors, []);
    });
  });
});

/** Waits for the page to have called `command`. */
async function waitForCall(page, host, command) {
  const deadline = Date.now() + 15000;
  while (!(await commands(host)).some((c) => c.cmd === command)) {
    if (Date.now() > deadline) throw new Error(`no ${command} call`);
    await page.waitForTimeout(50);
  }
}

// A note of about 200 KiB in the editor's own form: the live editor shows its first piece
// at once and puts the rest in over several seconds.
function largeNote(title) {
  let text = `# ${title}\n\n`;
  let last = 0;
  for (; text.length < 200 * 1024; last++) {
    text += `## 段落 ${last}\n\n风扇曲线与自然对流的设置说明 ${last}，**加粗** 与 \`code\`。\n\n* 项目 ${last}\n* 项目 ${last + 1}\n\n1. 步骤一\n2. 步骤二\n\n`;
  }
  return { text, lastHeading: `段落 ${last - 1}` };
}

describe("a large note in the live editor before all of it is shown", { concurrency: true }, () => {
  const big = largeNote("大笔记");
  const before = storingNotes([["小笔记", "一段简短的说明。\n"], ["大笔记", big.text]]);
  // The note with `typed` at the end of its title, as the editor writes it.
  const edited = (typed) => `${big.text.replace("# 大笔记\n", `# 大笔记${typed}\n`).trimEnd()}\n`;
  const allShown = (page) =>
    page.evaluate(
      ([sel, last]) => [...document.querySelectorAll(`${sel} h2`)].at(-1)?.textContent === last,
      [EDITORS.live, big.lastHeading],
    );

  async function openAndType(page, typed) {
    await page.getByRole("button", { name: "笔记", exact: true }).click();
    await page.locator('[data-note="大笔记"]').click();
    await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === "大笔记", `${EDITORS.live} h1`);
    const title = page.locator(`${EDITORS.live} h1`);
    if (typed) {
      await title.click();
      await page.keyboard.press("End");
      await page.keyboard.type(typed);
    }
    assert.equal(await allShown(page), false, "the note was all shown before the test could act");
  }

  // Equal texts, or where they part.
  const sameText = (actual, expected) => {
    let at = 0;
    while (at < actual.length && actual[at] === expected[at]) at++;
    assert.equal(actual === expected ? "" : `at ${at}: ${JSON.stringify(actual.slice(at - 20, at + 40))}`, "");
  };

  async function readNote(host, id, until) {
    const ipc = await connectIpc(host);
    try {
      const deadline = Date.now() + 20000;
      for (;;) {
        const text = await ipc.call("note_read", { id });
        if (until(text) || Date.now() > deadline) return text;
        await new Promise((r) => setTimeout(r, 100));
      }
    } finally {
      ipc.close();
    }
  }

  test("the autosave after a key writes the whole note with the key", async () => {
    await withShell({ storage: LIVE, before }, async ({ page, host, errors }) => {
      await openAndType(page, "甲");
      const saved = await readNote(host, "大笔记", (t) => t.includes("甲"));
      assert.equal(await allShown(page), false, "the note was all shown before it was saved");
      sameText(saved, edited("甲"));
      assert.deepEqual(errors, []);
    });
  });

  test("leaving the note at once after a key writes the whole note with the key", async () => {
    await withShell({ storage: LIVE, before }, async ({ page, host, errors }) => {
      await openAndType(page, "乙");
      await page.locator('[data-note="小笔记"]').click();
      await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === "一段简短的说明。", `${EDITORS.live} p`);
      sameText(await readNote(host, "大笔记", (t) => t.includes("乙")), edited("乙"));
      assert.deepEqual(errors, []);
    });
  });

  test("an unchanged note is not written back, left before or after it is all shown", async () => {
    await withShell({ storage: LIVE, before }, async ({ page, host, errors }) => {
      await openAndType(page, "");
      await page.locator(`${EDITORS.live} h1`).click();
      await page.locator('[data-note="小笔记"]').click();
      await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === "一段简短的说明。", `${EDITORS.live} p`);
      // Back to the kept editor once it holds the whole note, and away again.
      await page.locator('[data-note="大笔记"]').click();
      await page.waitForFunction(
        ([sel, last]) => [...document.querySelectorAll(`${sel} h2`)].at(-1)?.textContent === last,
        [EDITORS.live, big.lastHeading],
        { timeout: 120000, polling: 500 },
      );
      await page.locator(`${EDITORS.live} h1`).click();
      await page.getByRole("button", { name: "对话", exact: true }).click();
      await page.getByTestId("page-notes").waitFor({ state: "detached" });
      assert.deepEqual((await commands(host)).filter((c) => c.cmd === "note_write"), []);
      assert.deepEqual(errors, []);
    });
  });
});

describe("a long note lays out only its blocks near the view and the caret", { concurrency: true }, () => {
  const COUNT = 1500;
  const paragraph = (i) => `第 ${i} 段，风扇曲线与自然对流的设置说明。`;
  const paragraphs = Array.from({ length: COUNT }, (_, i) => paragraph(i));
  const noteOf = (lines) => `# 长笔记\n\n${lines.join("\n\n")}\n`;
  const before = storingNotes([["长笔记", noteOf(paragraphs)]]);

  // In the page: the editor's blocks, which of them are left out, and the block at the
  // middle of the view.
  const layout = (page) =>
    page.evaluate((sel) => {
      const blocks = [...document.querySelector(sel).children];
      const frame = document.querySelector(sel).closest(".overflow-auto").getBoundingClientRect();
      const atMiddle = document.elementFromPoint(frame.left + frame.width / 2, frame.top + frame.height / 2)?.closest(`${sel} > *`);
      return {
        count: blocks.length,
        out: blocks.map((b, i) => (getComputedStyle(b).display === "none" ? i : -1)).filter((i) => i >= 0),
        middle: atMiddle ? blocks.indexOf(atMiddle) : -1,
      };
    }, EDITORS.live);

  // Waits for the editor's block at `index` to be left out of the layout.
  const leftOut = (page, index) =>
    page.waitForFunction(([sel, at]) => getComputedStyle(document.querySelector(sel).children[at]).display === "none", [EDITORS.live, index]);

  async function openLong(page) {
    await page.getByRole("button", { name: "笔记", exact: true }).click();
    await page.locator('[data-note="长笔记"]').click();
    await page.waitForFunction(
      ([sel, count]) => {
        const blocks = document.querySelector(sel)?.children;
        return blocks?.length === count + 1 && [...blocks].filter((b) => getComputedStyle(b).display === "none").length > count / 2;
      },
      [EDITORS.live, COUNT],
      { timeout: 60000 },
    );
  }

  // Scrolls the view by `dy` and waits for the blocks under it.
  async function scrollBy(page, dy) {
    await page.locator(EDITORS.live).evaluate((el, by) => {
      el.closest(".overflow-auto").scrollTop += by;
    }, dy);
    await page.waitForFunction((sel) => {
      const frame = document.querySelector(sel).closest(".overflow-auto").getBoundingClientRect();
      const at = document.elementFromPoint(frame.left + frame.width / 2, frame.top + frame.height / 2);
      return at?.closest(`${sel} > p`) != null;
    }, EDITORS.live);
  }

  // Opens the note, scrolls it `turns` times well down and puts the caret at the end of the
  // block in the middle of the view; that block's place.
  async function caretInView(page, turns) {
    await openLong(page);
    for (let i = 0; i < turns; i++) await scrollBy(page, 2000);
    const { middle } = await layout(page);
    await page.locator(`${EDITORS.live} > :nth-child(${middle + 1})`).click();
    await page.keyboard.press("End");
    return middle;
  }

  test("the blocks in view are laid out as the view moves, each where it would be with every block laid out", async () => {
    await withShell({ storage: LIVE, before }, async ({ page, errors }) => {
      await openLong(page);
      let seen = await layout(page);
      assert.ok(!seen.out.includes(0) && !seen.out.includes(COUNT), "the first and the last block are laid out");
      assert.ok(seen.out[0] > 1, "the blocks at the start are laid out");

      // The caret, at the start until the view's block is clicked, keeps the blocks up to
      // it laid out.
      for (let i = 0; i < 12; i++) await scrollBy(page, 2000);
      await page.locator(`${EDITORS.live} > :nth-child(${(await layout(page)).middle + 1})`).click();
      await leftOut(page, 1);
      seen = await layout(page);
      assert.ok(seen.out.includes(1), "the blocks at the start are left out once the view is far below them");
      assert.ok(seen.out.length > COUNT / 2);
      assert.ok(seen.middle > 0 && !seen.out.includes(seen.middle));
      // With the window's rules off every block is laid out: the block in view stays put
      // and so does the height of the whole.
      const places = await page.evaluate(
        ([sel, middle]) => {
          const block = document.querySelector(sel).children[middle];
          const scroller = block.closest(".overflow-auto");
          const rules = [...document.querySelectorAll("style")].find((s) => s.textContent.includes("data-block-window"));
          const place = () => ({ top: Math.round(block.getBoundingClientRect().top), height: scroller.scrollHeight });
          const windowed = place();
          rules.sheet.disabled = true;
          const whole = place();
          rules.sheet.disabled = false;
          return { windowed, whole };
        },
        [EDITORS.live, seen.middle],
      );
      assert.ok(Math.abs(places.windowed.top - places.whole.top) <= 1, JSON.stringify(places));
      assert.ok(Math.abs(places.windowed.height - places.whole.height) <= 1, JSON.stringify(places));

      for (let i = 0; i < 30; i++) await scrollBy(page, -2000);
      seen = await layout(page);
      assert.ok(!seen.out.includes(1), "back at the start, its blocks are laid out again");
      assert.deepEqual(errors, []);
    });
  });

  test("a selection is laid out whole: one from the view to the end keeps its start and is deleted whole", async () => {
    await withShell({ storage: LIVE, before }, async ({ page, host, errors }) => {
      const middle = await caretInView(page, 8);
      await page.keyboard.press("Shift+Control+End");
      // From the block typed in to the end, every block is laid out.
      await page.waitForFunction(
        ([sel, at]) => [...document.querySelector(sel).children].slice(at).every((b) => getComputedStyle(b).display !== "none"),
        [EDITORS.live, middle],
      );
      await page.keyboard.press("Delete");
      await page.keyboard.type("完");
      const lines = paragraphs.slice(0, middle);
      lines[middle - 1] += "完";
      assert.equal(await storedNote(page, host, "长笔记"), noteOf(lines));
      assert.deepEqual(errors, []);
    });
  });

  test("keys reach the caret wherever it goes, and undo brings the caret back into blocks left out", async () => {
    await withShell({ storage: LIVE, before }, async ({ page, host, errors }) => {
      // A new block after the block in view (which moves the count of the blocks below),
      // then one key in it, one at either end and one at the start: each key is a step of
      // its own for undo, as more than its time apart.
      const middle = await caretInView(page, 8);
      await page.keyboard.press("Enter");
      await page.keyboard.type("新");
      const apart = () => page.waitForTimeout(1000);
      await apart();
      await page.keyboard.type("中");
      await apart();
      await page.keyboard.press("Control+End");
      await page.keyboard.type("尾");
      await apart();
      await page.keyboard.press("Control+Home");
      await page.keyboard.type("首");
      await apart();
      await page.keyboard.press("Control+End");
      // The new block is left out once the view is at the end.
      await leftOut(page, middle + 1);
      // Undone back to the new block, left out meanwhile: the caret goes back there.
      for (let i = 0; i < 3; i++) await page.keyboard.press("Control+z");
      await page.keyboard.type("再");
      const lines = [...paragraphs];
      lines.splice(middle, 0, "新再");
      assert.equal(await storedNote(page, host, "长笔记"), noteOf(lines));
      assert.deepEqual(errors, []);
    });
  });
});
