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

await withShell({ before: prepare, storage: { "zephlor.note-mode": "live" } }, async ({ page }) => {
  // Opening the page: from the click to the list drawn (its last entry in the document).
  const opened = [];
  for (let round = 0; round < 5; round++) {
    await page.getByRole("button", { name: "对话", exact: true }).click();
    await page.getByTestId("page-notes").waitFor({ state: "detached" });
    const t0 = await page.evaluate(() => performance.now());
    await page.getByRole("button", { name: "笔记", exact: true }).click();
    await page.waitForFunction((n) => document.querySelectorAll("[data-note]").length === n, NOTES + 2, { polling: "raf" });
    opened.push((await page.evaluate(() => performance.now())) - t0);
  }
  console.log(`BENCH notes_list notes=${NOTES + 2} median_ms=${median(opened).toFixed(0)} target_ms=300`);

  // Switching between the two large notes in live mode: from the click to the editor
  // holding the other note.
  const switched = [];
  for (let round = 0; round < 6; round++) {
    const tag = round % 2 === 0 ? "甲" : "乙";
    const t0 = await page.evaluate(() => performance.now());
    await page.locator(`[data-note="大笔记${tag}"]`).click();
    await page.waitForFunction(
      (t) => document.querySelector("[data-testid=note-live] .ProseMirror h1")?.textContent === t,
      tag,
      { polling: "raf", timeout: 30000 },
    );
    switched.push((await page.evaluate(() => performance.now())) - t0);
  }
  console.log(`BENCH notes_switch_live kib=${KIB} median_ms=${median(switched.slice(1)).toFixed(0)} target_ms=150`);
});
await closeBrowser();
