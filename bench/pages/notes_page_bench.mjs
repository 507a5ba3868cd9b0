// The notes page with many notes, in headless Chromium against the test host: how long
// the list takes to show after the page is opened, and how long switching between two
// large notes takes in the live editor. Prints its figures; run by hand:
//   ZEPHLOR_TEST_HOST=build/release/zephlor_test_host ZEPHLOR_FRONTEND=frontend \
//     node bench/pages/notes_page_bench.mjs [notes=2000] [kib=200]
// The PDF export of a 20-page note in the real window is timed by
//   node tests/e2e/pdf_e2e.mjs build/release/zephlor --pages 20
import { closeBrowser, withShell } from "../../tests/e2e/harness.mjs";
import { connectIpc } from "../../tests/e2e/ipc_client.mjs";

const NOTES = Number(process.argv[2] ?? 2000);
const KIB = Number(process.argv[3] ?? 200);

function bigNote(tag) {
  let text = `# ${tag}\n\n`;
  for (let i = 0; text.length < KIB * 1024; i++) {
    text += `## 段落 ${i}\n\n风扇曲线与自然对流的设置说明 ${tag} ${i}，**加粗** 与 \`code\`。\n\n- 项目 ${i}\n- 项目 ${i + 1}\n\n`;
  }
  return text;
}

async function prepare({ host }) {
  const ipc = await connectIpc(host);
  try {
    const pending = [];
    for (let i = 0; i < NOTES; i++) pending.push(ipc.call("note_create", { title: `笔记 ${i}`, content: `第 ${i} 篇` }));
    await Promise.all(pending);
    await ipc.call("note_create", { title: "大笔记甲", content: bigNote("甲") });
    await ipc.call("note_create", { title: "大笔记乙", content: bigNote("乙") });
  } finally {
    ipc.close();
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// The time of the first frame drawn after the condition held: the page has shown it.
const drawnAt = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(performance.now()))));

await withShell({ before: prepare, storage: { "zephlor.note-mode": "live" } }, async ({ page }) => {
  // Opening the page: from the click to the list drawn. Only the entries in sight are in
  // the document, so the list counts as drawn once its entries fill its box from the top
  // and it holds every note (the set size each entry carries).
  const opened = [];
  for (let round = 0; round < 5; round++) {
    await page.getByRole("button", { name: "对话", exact: true }).click();
    await page.getByTestId("page-notes").waitFor({ state: "detached" });
    const t0 = await page.evaluate(() => performance.now());
    await page.getByRole("button", { name: "笔记", exact: true }).click();
    await page.waitForFunction(
      (n) => {
        const box = document.querySelector("[data-testid=note-list-scroller]")?.getBoundingClientRect();
        const entries = [...document.querySelectorAll("[data-testid=note-list] li")];
        const first = entries.find((li) => li.getAttribute("aria-posinset") === "1");
        if (!box || !first || Number(first.getAttribute("aria-setsize")) !== n) return false;
        if (first.getBoundingClientRect().top > box.top + 8) return false;
        return Math.max(...entries.map((li) => li.getBoundingClientRect().bottom)) >= box.bottom;
      },
      NOTES + 2,
      { polling: "raf" },
    );
    opened.push((await drawnAt(page)) - t0);
  }
  console.log(`BENCH notes_list notes=${NOTES + 2} median_ms=${median(opened).toFixed(0)} target_ms=300`);

  // The two large notes in live mode: from the click to the editor showing the other
  // note. The first two rounds open each note for the first time; the rest switch
  // between the two. The mouse clicks where the entry is: finding it with a locator
  // searches the large editors' documents in the page's script, which is the test
  // tool's time, not the page's.
  const switched = [];
  for (let round = 0; round < 6; round++) {
    const tag = round % 2 === 0 ? "甲" : "乙";
    const entry = await page.locator(`[data-note="大笔记${tag}"]`).boundingBox();
    const t0 = await page.evaluate(() => performance.now());
    await page.mouse.click(entry.x + entry.width / 2, entry.y + entry.height / 2);
    await page.waitForFunction(
      (t) => document.querySelector("[data-testid=note-live] .ProseMirror h1")?.textContent === t,
      tag,
      { polling: "raf", timeout: 120000 },
    );
    switched.push((await drawnAt(page)) - t0);
  }
  console.log(`BENCH notes_open_live kib=${KIB} first_ms=${switched[0].toFixed(0)} second_ms=${switched[1].toFixed(0)}`);
  console.log(`BENCH notes_switch_live kib=${KIB} median_ms=${median(switched.slice(2)).toFixed(0)} target_ms=150`);
});
await closeBrowser();
