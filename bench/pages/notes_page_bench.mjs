// The notes page in WebKitGTK (the window's engine, through the flows' harness) against the
// test host, with many small notes and notes of 50 KiB and 200 KiB in the live editor:
//   notes_list           click → the list drawn                          goal ≤ 300 ms
//   notes_open_live      click → a note shown and editable (first open)  goal ≤ 1000 ms,
//                        and its longest frame meanwhile                  goal ≤ 100 ms
//   notes_switch_live    click → another note shown, over rounds through
//                        four notes, first opens included                goal ≤ 150 ms
// An open or a switch counts from the press of the mouse button in the page to the first
// frame drawn after the note is shown (both seen in the page: the driver takes 100-300 ms
// to deliver a click, and its polls come late); from_driver_ms counts from before the
// driver is asked to click to a frame drawn after its poll saw the note, as it did before.
//   notes_key_live       a key's event → the frame that shows it, per size,
//                        once the whole note is in the editor             goal ≤ 50 ms
//                        (split where the editor has applied the key: the
//                        engine's edit and the page's script, then the engine's
//                        own work until the frame is drawn)
//   notes_write_out      the longest frame from the pause after typing
//                        until the note is saved                          goal ≤ 100 ms
// Frames are timed in the page: a frame's length is the gap between two animation frames,
// so a block of the page's thread shows as one long frame. Every wait has a limit (60 s): a
// figure whose wait runs out is printed as `not_measured` with the step that did not end,
// and the run goes on with the next figure (exit status 1). The whole run ends after
// BENCH_LIMIT_S (default 900) seconds whatever happens, naming the figure it was on.
// Run by hand:
//   ZEPHLOR_TEST_HOST=$PWD/build/release/zephlor_test_host ZEPHLOR_FRONTEND=$PWD/frontend \
//     node bench/pages/notes_page_bench.mjs [notes=2000] [rounds=2] [sizes, e.g. 200,50,0]
// Sizes come from 0, 50, 200 (200 twice at most), in any order.
// ZEPHLOR_ENGINE=chromium gives Chromium's figures as a second opinion.
import { closeBrowser, engine, withShell } from "../../tests/e2e/harness.mjs";
import { connectIpc } from "../../tests/e2e/ipc_client.mjs";

const NOTES = Number(process.argv[2] ?? 2000);
// Rounds through the four notes after their first opens.
const ROUNDS = Number(process.argv[3] ?? 2);
const LIMIT_S = Number(process.env.BENCH_LIMIT_S ?? 900);
const WAIT_MS = 60000;
const KEYS = 12;
const KEY_GAP_MS = 400;

// The figure being measured and the step it waits for, for the reports of a wait that ran out.
const at = { figure: "notes (preparing the notes)", step: "" };
const limit = setTimeout(() => {
  console.log(`BENCH ${at.figure} not_measured: the run's limit of ${LIMIT_S} s ran out${at.step ? ` waiting for ${at.step}` : ""}`);
  console.error(`notes_page_bench: no end after ${LIMIT_S} s, giving up`);
  process.exit(2); // the harness kills what it started when the process ends
}, LIMIT_S * 1000);
limit.unref();
// Ended from outside (a time limit of the caller): the harness's exit hook ends the
// browsers and their Xvfb, and the test host ends with its input.
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => process.exit(130));

// The notes the figures are about: title → size in KiB (0: one paragraph). A list of sizes
// as the third argument keeps one note of each of those sizes (a shorter run).
const ALL_SIZED = [
  ["小笔记", 0],
  ["中笔记", 50],
  ["大笔记甲", 200],
  ["大笔记乙", 200],
];
// Each size in the list takes a note of that size not taken yet.
function chooseSized(list) {
  const left = [...ALL_SIZED];
  return list.split(",").map((kib) => {
    const i = left.findIndex(([, k]) => k === Number(kib));
    if (i < 0) {
      console.error(`notes_page_bench: no note of ${kib} KiB left (sizes: ${ALL_SIZED.map(([, k]) => k).join(",")})`);
      process.exit(2);
    }
    return left.splice(i, 1)[0];
  });
}
const SIZED = process.argv[4] ? chooseSized(process.argv[4]) : ALL_SIZED;

function noteText(title, kib) {
  let text = `# ${title}\n\n`;
  if (kib === 0) return `${text}一段简短的说明。\n`;
  for (let i = 0; text.length < kib * 1024; i++) {
    text += `## 段落 ${i}\n\n风扇曲线与自然对流的设置说明 ${title} ${i}，**加粗** 与 \`code\`。\n\n* 项目 ${i}\n* 项目 ${i + 1}\n\n1. 步骤一\n2. 步骤二\n\n`;
  }
  return text;
}

// The text of the note's last heading: once it is drawn, the whole note is in the editor.
function lastHeading(title, kib) {
  const headings = [...noteText(title, kib).matchAll(/^#+ (.*)$/gm)];
  return headings.at(-1)[1];
}

// Calls in flight while preparing: each call is a connection of its own, and hundreds at
// once overflow the host's listen queue (a call then ends in ECONNRESET after 100 s).
const PREPARE_IN_FLIGHT = 8;

async function prepare({ host }) {
  const ipc = await connectIpc(host);
  try {
    let next = 0;
    const createSmall = async () => {
      while (next < NOTES) {
        const i = next++;
        await ipc.call("note_create", { title: `笔记 ${i}`, content: `第 ${i} 篇` });
      }
    };
    await Promise.all(Array.from({ length: PREPARE_IN_FLIGHT }, createSmall));
    for (const [title, kib] of SIZED) await ipc.call("note_create", { title, content: noteText(title, kib) });
  } finally {
    ipc.close();
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const fmt = (ms) => ms.toFixed(0);
const spread = (values) =>
  `median_ms=${fmt(median(values))} min_ms=${fmt(Math.min(...values))} max_ms=${fmt(Math.max(...values))}`;
const verdict = (value, goal) => (value <= goal ? "met" : "NOT met");

// In the page: a frame clock (every animation frame's time, so the longest gap between two
// frames over a span is the longest the page was blocked then) and per key the time from
// its event to the frame drawn after the editor's text changed.
function installProbes() {
  const probe = { frames: [], keys: [], keySplits: [] };
  window.benchProbe = probe;
  const tick = (t) => {
    probe.frames.push(t);
    if (probe.frames.length > 20000) probe.frames.splice(0, 10000);
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  // An open or a switch (armed by `openNote`): the press, and the first frame drawn after
  // the note clicked is shown and editable.
  probe.opening = null;
  window.addEventListener(
    "mousedown",
    (e) => {
      if (probe.opening && probe.opening.pressed === null) probe.opening.pressed = e.timeStamp;
    },
    true,
  );
  new MutationObserver(() => {
    const o = probe.opening;
    if (!o || o.pressed === null || o.shown) return;
    const editor = document.querySelector("[data-testid=note-live] .ProseMirror");
    if (editor?.getAttribute("contenteditable") !== "true" || editor.querySelector("h1")?.textContent !== o.title) return;
    o.shown = true;
    requestAnimationFrame(() => setTimeout(() => (o.drawn = performance.now()), 0));
  }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  // The key's text is the first change of the page after its event: noticed by a
  // mutation observer, which costs the page nothing until something changes.
  // Each key is also split where the editor has applied it: the microtask after the
  // mutation observers (the editor's included) have handled the change. The rest is the
  // engine's own work until the frame is drawn.
  let waiting = null;
  new MutationObserver(() => {
    if (waiting === null) return;
    const at = waiting;
    waiting = null;
    let handled = null;
    queueMicrotask(() => (handled = performance.now()));
    // The frame that shows the change has been drawn once the task after it runs.
    requestAnimationFrame(() =>
      setTimeout(() => {
        const drawn = performance.now();
        probe.keys.push(drawn - at);
        probe.keySplits.push({ script: handled - at, engine: drawn - handled });
      }, 0),
    );
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
  window.addEventListener(
    "keydown",
    (e) => {
      if (e.key.length === 1) waiting = e.timeStamp;
    },
    true,
  );
}

// The longest gap between frames drawn in [from, to] (page time), and `now`.
async function longestFrame(page, from, to) {
  return page.evaluate(([a, b]) => {
    const f = window.benchProbe.frames;
    let longest = 0;
    for (let i = 1; i < f.length; i++) if (f[i] > a && f[i - 1] < b) longest = Math.max(longest, f[i] - f[i - 1]);
    // A block that is still going on has no closing frame yet.
    if (f.length && f[f.length - 1] < b) longest = Math.max(longest, Math.min(performance.now(), b) - f[f.length - 1]);
    return longest;
  }, [from, to]);
}

const now = (page) => page.evaluate(() => performance.now());
// The time of the first frame drawn after the condition held: the page has shown it.
const drawnAt = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0))));

// Runs one figure's measurement; a wait that runs out (or any failure) is printed as the
// figure not measured, with the step it was waiting for, and the run goes on.
let unmeasured = 0;
async function measure(figure, body) {
  const outer = at.figure;
  at.figure = figure;
  at.step = "";
  try {
    return await body();
  } catch (e) {
    unmeasured++;
    const message = String(e?.message ?? e);
    const why = /timed out after \d+ ms/.exec(message)?.[0] ?? message.split("\n")[0].slice(0, 200);
    console.log(`BENCH ${figure} not_measured: ${at.step ? `waiting for ${at.step}: ` : ""}${why}`);
    return null;
  } finally {
    at.figure = outer;
    at.step = "";
  }
}
const waitingFor = (step) => void (at.step = step);

// Whether `title` is the note shown in the live editor: clicking it again changes nothing
// in the page, so there is no open or switch to time.
const shownNote = (page, title) =>
  page.evaluate((t) => {
    const editor = document.querySelector("[data-testid=note-live] .ProseMirror");
    return editor?.getAttribute("contenteditable") === "true" && editor.querySelector("h1")?.textContent === t;
  }, title);

// Opens `title` and times it; null when it is the note already shown.
async function openNote(page, title) {
  if (await shownNote(page, title)) return null;
  const entry = page.locator(`[data-note="${title}"]`);
  await page.evaluate((t) => void (window.benchProbe.opening = { title: t, pressed: null, shown: false, drawn: null }), title);
  const t0 = await now(page);
  // The entry is found and clicked where it is: finding it by a locator would search the
  // editors' documents in the page's script, which is the tool's time, not the page's.
  waitingFor(`the entry of ${title} to click`);
  await entry.click({ timeout: WAIT_MS });
  waitingFor(`${title} shown and editable`);
  await page.waitForFunction(
    (t) => {
      const editor = document.querySelector("[data-testid=note-live] .ProseMirror");
      return editor?.getAttribute("contenteditable") === "true" && editor.querySelector("h1")?.textContent === t;
    },
    title,
    { timeout: WAIT_MS },
  );
  const t1 = await drawnAt(page);
  waitingFor(`the frame drawn after ${title} was shown`);
  const { pressed, drawn } = await page.waitForFunction(() => window.benchProbe.opening.drawn !== null && window.benchProbe.opening, null, {
    timeout: WAIT_MS,
  });
  return { ms: drawn - pressed, fromDriver: t1 - t0, frame: await longestFrame(page, t0, t1) };
}

// Typing: KEYS characters KEY_GAP_MS apart at the end of the note's title, once the whole
// note is in the editor. Returns the page time after the last key, or null when no key
// was typed.
async function typeKeys(page, title, kib) {
  await openNote(page, title);
  // A large note goes into the editor a piece at a time after it opens: the keys are
  // timed in the whole note.
  waitingFor(`the whole note in the editor (its last heading)`);
  await page.waitForFunction(
    (last) => [...document.querySelectorAll("[data-testid=note-live] .ProseMirror h1, [data-testid=note-live] .ProseMirror h2")].at(-1)?.textContent === last,
    lastHeading(title, kib),
    { timeout: WAIT_MS },
  );
  waitingFor("the note's title to click");
  const heading = page.locator("[data-testid=note-live] .ProseMirror h1");
  await heading.click({ timeout: WAIT_MS });
  await page.keyboard.press("End");
  await page.waitForTimeout(1500);
  await page.evaluate(() => void ((window.benchProbe.keys = []), (window.benchProbe.keySplits = [])));
  waitingFor("the keys typed");
  for (let i = 0; i < KEYS; i++) {
    await page.keyboard.type(String.fromCharCode(97 + i));
    await page.waitForTimeout(KEY_GAP_MS);
  }
  return now(page);
}

async function timeKeys(page, kib) {
  waitingFor(`a frame after each of the ${KEYS} keys`);
  const keys = await page.waitForFunction((n) => window.benchProbe.keys.length >= n && window.benchProbe.keys, KEYS, {
    timeout: WAIT_MS,
  });
  const splits = await page.evaluate(() => window.benchProbe.keySplits);
  console.log(
    `BENCH notes_key_live kib=${kib} keys=${keys.length} ${spread(keys)} goal_ms=50 ${verdict(median(keys), 50)}` +
      ` edited_median_ms=${fmt(median(splits.map((k) => k.script)))} after_edit_median_ms=${fmt(median(splits.map((k) => k.engine)))}`,
  );
}

// Saved: the note on disk holds what was typed.
async function checkSaved(page, host, title, kib) {
  const typedText = "abcdefghijklmnopqrstuvwxyz".slice(0, KEYS);
  const ipc = await connectIpc(host);
  let saved;
  try {
    waitingFor("the typed text saved");
    const until = Date.now() + WAIT_MS;
    while (!(saved = await ipc.call("note_read", { id: title })).includes(typedText)) {
      if (Date.now() > until) throw new Error(`timed out after ${WAIT_MS} ms`);
      await page.waitForTimeout(100);
    }
  } finally {
    ipc.close();
  }
  // The notes are made in the editor's own form, so the saved note is the text it was
  // made from with the keys typed in.
  const expected = `${noteText(title, kib).replace(`# ${title}\n`, `# ${title}${typedText}\n`).trimEnd()}\n`;
  let from = 0;
  while (from < expected.length && saved[from] === expected[from]) from++;
  console.log(
    `BENCH notes_saved_text kib=${kib} ${saved === expected ? "as typed" : `NOT as typed from ${from}: ${JSON.stringify(saved.slice(from, from + 60))}`}`,
  );
}

async function bench({ page, host }) {
  console.log(`engine=${engine} notes=${NOTES + SIZED.length} sizes_kib=${SIZED.map(([, k]) => k).join(",")}`);
  // Opening the page: from the click to the list drawn. Only the entries in sight are in
  // the document, so the list counts as drawn once its entries fill its box from the top
  // and it holds every note (the set size each entry carries).
  await measure("notes_list", async () => {
    const listed = [];
    for (let round = 0; round < 5; round++) {
      await page.getByRole("button", { name: "对话", exact: true }).click();
      waitingFor("the notes page to go");
      await page.getByTestId("page-notes").waitFor({ state: "detached", timeout: WAIT_MS });
      const t0 = await now(page);
      await page.getByRole("button", { name: "笔记", exact: true }).click();
      waitingFor("the list drawn");
      await page.waitForFunction(
        (n) => {
          const box = document.querySelector("[data-testid=note-list-scroller]")?.getBoundingClientRect();
          const entries = [...document.querySelectorAll("[data-testid=note-list] li")];
          const first = entries.find((li) => li.getAttribute("aria-posinset") === "1");
          if (!box || !first || Number(first.getAttribute("aria-setsize")) !== n) return false;
          if (first.getBoundingClientRect().top > box.top + 8) return false;
          return Math.max(...entries.map((li) => li.getBoundingClientRect().bottom)) >= box.bottom;
        },
        NOTES + SIZED.length,
        { timeout: WAIT_MS },
      );
      listed.push((await drawnAt(page)) - t0);
    }
    console.log(`BENCH notes_list ${spread(listed)} goal_ms=300 ${verdict(median(listed), 300)}`);
  });

  await page.evaluate(installProbes);
  // First opens, then rounds through the notes: each click on a note not shown counts as a
  // switch, whether the note's editor was kept or had to be made again.
  const switches = [];
  for (const [title, kib] of SIZED) {
    await measure(`notes_open_live kib=${kib}`, async () => {
      const opened = await openNote(page, title);
      if (!opened) throw new Error(`${title} was shown before its first open`);
      switches.push(opened);
      console.log(
        `BENCH notes_open_live kib=${kib} ms=${fmt(opened.ms)} goal_ms=1000 ${verdict(opened.ms, 1000)}` +
          ` from_driver_ms=${fmt(opened.fromDriver)}` +
          ` longest_frame_ms=${fmt(opened.frame)} goal_ms=100 ${verdict(opened.frame, 100)}`,
      );
    });
  }
  await measure("notes_switch_live", async () => {
    for (let round = 0; round < ROUNDS; round++) {
      for (const [title] of SIZED) {
        const opened = await openNote(page, title);
        if (opened) switches.push(opened);
      }
    }
    if (switches.length === 0) throw new Error("no note was opened");
    const switchMs = switches.map((s) => s.ms);
    console.log(
      `BENCH notes_switch_live notes=${SIZED.length} switches=${switches.length} ${spread(switchMs)}` +
        ` goal_ms=150 ${verdict(median(switchMs), 150)}` +
        ` from_driver_median_ms=${fmt(median(switches.map((s) => s.fromDriver)))} per_switch_ms=${switchMs.map(fmt).join(",")}`,
    );
  });

  // Typing per size, then a pause until the note is saved (the Markdown written out). The
  // most recently opened notes first, so that their editors are the kept ones.
  const typedIn = SIZED.length === ALL_SIZED.length ? [SIZED[3], SIZED[1], SIZED[0]] : [...SIZED].reverse();
  for (const [title, kib] of typedIn) {
    const typed = await measure(`notes_key_live kib=${kib}`, async () => {
      const end = await typeKeys(page, title, kib);
      at.typed = end; // the keys are in even if their frames are not all seen
      await timeKeys(page, kib);
      return end;
    });
    const typedAt = typed ?? at.typed;
    at.typed = undefined;
    if (typedAt === undefined) {
      for (const figure of [`notes_saved_text kib=${kib}`, `notes_write_out kib=${kib}`]) {
        unmeasured++;
        console.log(`BENCH ${figure} not_measured: no keys were typed`);
      }
      continue;
    }
    const saved = await measure(`notes_saved_text kib=${kib}`, async () => (await checkSaved(page, host, title, kib), true));
    if (!saved) {
      unmeasured++;
      console.log(`BENCH notes_write_out kib=${kib} not_measured: the note was not saved`);
      continue;
    }
    await measure(`notes_write_out kib=${kib}`, async () => {
      // A moment more, for anything the save set off.
      await page.waitForTimeout(1000);
      const written = await longestFrame(page, typedAt, await now(page));
      console.log(`BENCH notes_write_out kib=${kib} longest_frame_ms=${fmt(written)} goal_ms=100 ${verdict(written, 100)}`);
    });
  }
}

// Preparing the notes or opening the page failing ends the run with the figure it was on.
await measure("notes (preparing the notes and opening the page)", () =>
  withShell({ before: prepare, storage: { "zephlor.note-mode": "live" } }, bench),
);
await closeBrowser();
clearTimeout(limit);
process.exitCode = unmeasured > 0 ? 1 : 0;
