// Rendered Markdown in the window's engine: math laid out by the stylesheet of the katex
// that rendered it, the PDF export's print copy in light colours with full-width tables,
// and remote images in answers held back until the user asks for them.
import assert from "node:assert/strict";
import net from "node:net";
import { after, describe, test } from "node:test";
import { waitFor } from "./common.mjs";
import { closeBrowser, withShell } from "./harness.mjs";
import { connectIpc } from "./ipc_client.mjs";

after(closeBrowser);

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

async function openNote(page, id) {
  await page.getByRole("button", { name: "笔记", exact: true }).click();
  await page.getByTestId("page-notes").waitFor();
  await page.locator(`[data-note="${id}"]`).click();
  await page.locator(`input[aria-label="笔记标题"]`).and(page.locator(`[value="${id}"]`)).waitFor();
}

/** A TCP server that only counts the connections made to it. */
async function countingServer() {
  let connections = 0;
  const server = net.createServer((socket) => {
    connections += 1;
    socket.destroy();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    connections: () => connections,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

describe("markdown", { concurrency: true }, () => {
  test("math: sub- and superscripts smaller than their base, accents and bars above it", async () => {
    const note = "公式：$R_{th}$ 与 $x^{2}$ 与 $\\vec{v}$ 与 $\\overline{T}$";
    await withShell({ before: withNotes([["公式", note]]), storage: { "zephlor.note-mode": "preview" } }, async ({ page }) => {
      await openNote(page, "公式");
      // Measured once every formula is drawn and KaTeX's fonts are in: a glyph drawn in a
      // fallback font sits elsewhere.
      await page.waitForFunction(
        () => document.querySelectorAll(".markdown .katex-html").length === 4 && document.fonts.status === "loaded",
      );
      const layout = await page.evaluate(() => {
        const formulas = [...document.querySelectorAll(".markdown .katex-html")];
        const size = (el) => parseFloat(getComputedStyle(el).fontSize);
        const glyph = (root, text) => [...root.querySelectorAll(".mord")].find((e) => e.textContent === text && !e.querySelector(".mord"));
        const middle = (el) => {
          const r = el.getBoundingClientRect();
          return r.top + r.height / 2;
        };
        const [sub, sup, vec, bar] = formulas;
        const arrow = vec.querySelector("svg");
        const line = bar.querySelector(".overline-line");
        return {
          subscript: size(glyph(sub, "t")) / size(glyph(sub, "R")),
          superscript: size(glyph(sup, "2")) / size(glyph(sup, "x")),
          arrowAbove: middle(arrow) < middle(glyph(vec, "v")),
          barDrawn: line.getBoundingClientRect().height > 0,
          barAbove: line.getBoundingClientRect().bottom <= middle(glyph(bar, "T")),
        };
      });
      assert.ok(layout.subscript < 0.85, `subscript at ${layout.subscript} of its base`);
      assert.ok(layout.superscript < 0.85, `superscript at ${layout.superscript} of its base`);
      assert.deepEqual(
        { arrowAbove: layout.arrowAbove, barDrawn: layout.barDrawn, barAbove: layout.barAbove },
        { arrowAbove: true, barDrawn: true, barAbove: true },
      );
    });
  });

  test("PDF export in the dark theme: diagrams in light colours, tables full width", async () => {
    const note = "# 导出\n\n| 部件 | 功率 |\n|---|---|\n| CPU | 65 W |\n\n```mermaid\ngraph LR\n  A[风扇] --> B[散热器]\n```\n";
    const storage = { theme: "dark", "zephlor.note-mode": "preview" };
    await withShell({ before: withNotes([["导出", note]]), storage, colorScheme: "dark" }, async ({ page }) => {
      await openNote(page, "导出");
      await page.locator(".markdown .md-diagram svg").waitFor({ timeout: 20000 });
      // The print copy lives while the export runs: measured as it appears, with the
      // stylesheets' print rules put in force for that moment only.
      await page.evaluate(() => {
        const luminance = (color) => {
          const [r, g, b] = color.match(/[\d.]+/g).map(Number);
          return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
        };
        const printRules = () => {
          const rules = [];
          for (const sheet of document.styleSheets) {
            for (const rule of sheet.cssRules) {
              if (rule instanceof CSSMediaRule && rule.media.mediaText.includes("print")) {
                for (const inner of rule.cssRules) rules.push(inner.cssText);
              }
            }
          }
          return rules.join("\n");
        };
        const measure = () => {
          const copy = document.querySelector(".note-print");
          const svg = copy?.querySelector(".md-diagram svg");
          const row = copy?.querySelector(".markdown tr");
          if (!svg || !row || window.__printCopy) return;
          const style = document.createElement("style");
          style.textContent = printRules();
          document.head.append(style);
          const node = svg.querySelector(".node rect, .node polygon");
          const label = svg.querySelector(".nodeLabel") ?? svg.querySelector(".node text");
          window.__printCopy = {
            textWidth: copy.querySelector(".markdown").getBoundingClientRect().width,
            rowWidth: row.getBoundingClientRect().width,
            boxLight: luminance(getComputedStyle(node).fill),
            labelLight: luminance(getComputedStyle(label).color),
          };
          style.remove();
        };
        new MutationObserver(measure).observe(document.body, { childList: true, subtree: true });
      });
      await page.getByRole("button", { name: "PDF", exact: true }).click();
      const copy = await page.waitForFunction(() => window.__printCopy, undefined, { timeout: 20000 });
      assert.deepEqual(
        { fullWidth: Math.abs(copy.rowWidth - copy.textWidth) < 2, lightBoxes: copy.boxLight > 0.6, darkLabels: copy.labelLight < 0.4 },
        { fullWidth: true, lightBoxes: true, darkLabels: true },
        JSON.stringify(copy),
      );
    });
  });

  test("a remote image in an answer loads only after a click; a data image shows at once", async () => {
    const remote = await countingServer();
    const address = `https://127.0.0.1:${remote.port}/p.png?leak=secret`;
    const dot = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==";
    try {
      await withShell({}, async ({ page, loopback }) => {
        loopback.reply(`结果如下：\n\n![曲线](${address})\n\n![示意](${dot})`);
        await page.getByTestId("composer-input").fill("画一张图");
        await page.getByTestId("composer-input").press("Enter");
        const answer = page.getByTestId("chat-answer").last();
        const placeholder = answer.getByRole("button", { name: `点击加载来自 127.0.0.1:${remote.port} 的图片` });
        await placeholder.waitFor();
        // The answer is laid out with its data image decoded: a remote image shown with it
        // would have connected by now.
        await page.waitForFunction(() => {
          const img = [...document.querySelectorAll('[data-testid="chat-answer"] img')].find((i) => i.src.startsWith("data:"));
          return img?.complete && img.naturalWidth === 2;
        });
        assert.equal(await answer.locator(`img[src^="https:"]`).count(), 0);
        assert.equal(remote.connections(), 0, "no connection before the click");

        await placeholder.click();
        await answer.locator(`img[src="${address}"]`).waitFor({ state: "attached" });
        await waitFor(async () => remote.connections() > 0, 10000, "a connection once the image is asked for");
      });
    } finally {
      await remote.close();
    }
  });
});
