// The CPU the page uses while nobody does anything, with the caret in the notes live
// editor, in WebKitGTK (the window's engine) against the test host: the processor time
// of the browser's web content processes over a few idle seconds, as a percentage of one
// core. The chat page (nothing focused) and the source mode's text field (the engine's
// own blinking caret, the floor) are measured the same way. Each line names its window:
// the seconds after the start-up or after the click that put the caret in place
// (from_s..to_s, as measured); in the live editor the click comes once the whole note is
// in it. Run by hand:
//   ZEPHLOR_TEST_HOST=build/release/zephlor_test_host ZEPHLOR_FRONTEND=frontend \
//     node bench/editor/editor_idle_bench.mjs [seconds=5] [kib=2]
// Exits 1 when the editor's figure misses its goal.
import fs from "node:fs";
import { closeBrowser, engine, withShell } from "../../tests/e2e/harness.mjs";
import { connectIpc } from "../../tests/e2e/ipc_client.mjs";

const SECONDS = Number(process.argv[2] ?? 5);
const KIB = Number(process.argv[3] ?? 2);
// An idle window uses next to no CPU: the live editor at most this much above the
// engine's own caret in a plain text field, measured in the same run.
const GOAL_ABOVE_FLOOR = 3;
const TICKS_PER_SECOND = 100; // USER_HZ on Linux

if (engine !== "webkit") throw new Error("this benchmark measures WebKitGTK's processes");

function note() {
  let text = "# 散热说明\n\n";
  for (let i = 0; text.length < KIB * 1024; i++) {
    text += `## 段落 ${i}\n\n风扇曲线与自然对流的设置说明 ${i}，**加粗** 与 \`code\`。\n\n- 项目 ${i}\n- 项目 ${i + 1}\n\n`;
  }
  return text;
}

async function prepare({ host }) {
  const ipc = await connectIpc(host);
  try {
    await ipc.call("note_create", { title: "空闲", content: note() });
  } finally {
    ipc.close();
  }
}

/** Every process below `root`, with its command name. */
function descendants(root) {
  const parents = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const name = stat.slice(stat.indexOf("(") + 1, close);
      const ppid = Number(stat.slice(close + 2).split(" ")[1]);
      parents.set(Number(entry), { ppid, name });
    } catch {
      // ended meanwhile
    }
  }
  const found = [];
  const walk = (pid) => {
    for (const [child, { ppid, name }] of parents) {
      if (ppid !== pid) continue;
      found.push({ pid: child, name });
      walk(child);
    }
  };
  walk(root);
  return found;
}

/** User and system time of `pid` so far, in clock ticks (0 once it has ended). */
function cpuTicks(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return Number(fields[11]) + Number(fields[12]);
  } catch {
    return 0;
  }
}

/** The web content processes' CPU over `SECONDS`, in percent of one core, with the window's start and end in seconds after `since` (performance.now()). */
async function idleCpu(page, since) {
  // The driver started the browser, which started its web processes.
  const driver = page.browser.children.find((c) => c.spawnfile === "WebKitWebDriver");
  const web = descendants(driver.pid).filter((p) => p.name.startsWith("WebKitWebProces"));
  if (web.length === 0) throw new Error("no web process found");
  const before = web.map((p) => cpuTicks(p.pid));
  const from = performance.now();
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const to = performance.now();
  const used = web.reduce((sum, p, i) => sum + cpuTicks(p.pid) - before[i], 0);
  const window = `from_s=${((from - since) / 1000).toFixed(1)} to_s=${((to - since) / 1000).toFixed(1)}`;
  return { percent: (100 * used) / TICKS_PER_SECOND / ((to - from) / 1000), window };
}

let missed = false;
await withShell({ before: prepare, storage: { "zephlor.note-mode": "source" } }, async ({ page }) => {
  // Let the start-up finish before measuring the chat page.
  const started = performance.now();
  await page.waitForTimeout(1500);
  const chat = await idleCpu(page, started);
  console.log(`BENCH idle_cpu page=chat focus=none after=start-up ${chat.window} web_process_percent=${chat.percent.toFixed(1)}`);

  // The engine's own caret in a plain text field (the source mode): the floor.
  await page.getByRole("button", { name: "笔记", exact: true }).click();
  await page.locator('[data-note="空闲"]').click();
  await page.getByTestId("note-source").click();
  const sourceClick = performance.now();
  // The page settles after the note opened (its list, the editor's first layout).
  await page.waitForTimeout(5000);
  const floor = await idleCpu(page, sourceClick);
  console.log(
    `BENCH idle_cpu page=notes_source kib=${KIB} caret=text_field after=click ${floor.window} web_process_percent=${floor.percent.toFixed(1)}`,
  );

  // The live editor with the caret in it: soon after the click that put it there (the
  // editor was made just before), and once everything has long settled.
  await page.getByRole("tab", { name: "实时" }).click();
  // A large note goes into the editor a piece at a time after it opens, which is work,
  // not idling: the caret goes in once the whole note is there.
  const headings = [...note().matchAll(/^#+ (.*)$/gm)];
  const loadStart = performance.now();
  await page.waitForFunction(
    (last) => [...document.querySelectorAll("[data-testid=note-live] .ProseMirror h1, [data-testid=note-live] .ProseMirror h2")].at(-1)?.textContent === last,
    headings.at(-1)[1],
    { timeout: 120000 },
  );
  console.log(`BENCH note_in_editor kib=${KIB} ms=${(performance.now() - loadStart).toFixed(0)}`);
  const paragraph = page.locator("[data-testid=note-live] .ProseMirror p").first();
  await paragraph.click();
  await page.keyboard.press("End");
  const liveClick = performance.now();
  await page.waitForFunction(() => document.activeElement?.classList.contains("ProseMirror"));
  const goal = floor.percent + GOAL_ABOVE_FLOOR;
  await page.waitForTimeout(Math.max(0, 2000 - (performance.now() - liveClick)));
  const soon = await idleCpu(page, liveClick);
  await page.waitForTimeout(Math.max(0, 12000 - (performance.now() - liveClick)));
  const later = await idleCpu(page, liveClick);
  missed = soon.percent > goal || later.percent > goal;
  for (const { percent, window } of [soon, later]) {
    console.log(
      `BENCH idle_cpu page=notes_live kib=${KIB} caret=editor after=click ${window} web_process_percent=${percent.toFixed(1)} goal_percent<=${goal.toFixed(1)}`,
    );
  }
});
await closeBrowser();
process.exitCode = missed ? 1 : 0;
