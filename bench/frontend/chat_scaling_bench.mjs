// How the chat page scales with the length of a conversation, in WebKitGTK (the window's
// engine) through the flows' harness, with every figure taken through the IPC path: the
// stored conversations are read by the page's own `session_history` call, and turns go
// through `chat_send` and `changeset_apply` with the scripted AI service.
//
// The conversations are copies of one real turn (question, two tool calls, an answer in
// Markdown with a table, a change set on every second turn) written into the host's store
// before the page opens them.
//
// Figures and goals:
//   fill       opening 5,000 messages with 500 change sets and reading up to the first
//              message a screen at a time: end shown, top reached with every card seen on
//              the way, the longest frame meanwhile (goal: no frame over 100 ms), and the
//              most elements the list held
//   turn       ask → card and apply → answer at turn 10 and turn 300, median of 5, with the
//              longest frame. Ask → card is also split, in the page, into the page's own
//              part (Enter to `chat_send` posted, and its reply's arrival to the first frame
//              drawn with the card) and the back end's (posted to reply, the scripted AI
//              service's three requests a turn included, each carrying the whole history).
//              Goal: the page's own cost at turn 300 within 1.2× of turn 10; the back end's
//              share may grow only with what its AI requests carry (their size is printed).
//   history    `session_history` alone for 500 / 1k / 2k / 5k messages, median of
//              BENCH_HISTORY_RUNS (default 5) calls after one unmeasured call
//              (goal: time per message does not grow, 5k within 1.2× of 10 × 500)
// Every wait has a limit and the whole run ends after BENCH_LIMIT_S (default 600) seconds.
// The argument `history` runs only the `session_history` figure (same conversations, same
// calls), for the back end's growth without the page's minutes of scrolling.
//   ZEPHLOR_TEST_HOST=build/release/zephlor_test_host ZEPHLOR_FRONTEND=frontend \
//     node bench/frontend/chat_scaling_bench.mjs [history]
import { spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { closeBrowser, withShell } from "../../tests/e2e/harness.mjs";
import { connectIpc } from "../../tests/e2e/ipc_client.mjs";

const LIMIT_S = Number(process.env.BENCH_LIMIT_S ?? 600);
const HISTORY_ONLY = process.argv[2] === "history";
const HISTORY_RUNS = Number(process.env.BENCH_HISTORY_RUNS ?? 5);
if (process.argv[2] !== undefined && !HISTORY_ONLY) {
  console.error(`chat scaling bench: unknown argument ${process.argv[2]} (only "history")`);
  process.exit(2);
}
const limit = setTimeout(() => {
  console.error(`chat scaling bench: no end after ${LIMIT_S} s, giving up`);
  process.exit(2);
}, LIMIT_S * 1000);

const ANSWER = [
  "## 结果",
  "",
  "最高温度为 **72.4 °C**，位于 `HS1`，低于 85 °C 的限值。",
  "",
  "| 目标 | 值 |",
  "|---|---|",
  "| Tmax | 72.4 °C |",
  "| Q | 12 W |",
  "",
  "- 芯片：8 W",
  "- 电源：4 W",
  "",
  "已准备变更单：把默认固体改为 Copper。",
].join("\n");

const FILL_LIMIT_MS = 120000;
// Turns timed at each length: the page's own part of a turn is tens of milliseconds, so a
// median of five keeps one slow frame on a loaded machine from deciding the ratio.
const TURNS = 5;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (v) => `${Math.round(v)} ms`;

function sql(db, statements) {
  const r = spawnSync("sqlite3", ["-bail", db], { input: statements, encoding: "utf8", maxBuffer: 1 << 28, timeout: 60000 });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
  return r.stdout;
}

function findDb(home) {
  for (const entry of fs.readdirSync(home, { recursive: true })) if (String(entry).endsWith("app.db")) return path.join(home, String(entry));
  throw new Error("no app.db under the host's home");
}

const quote = (text) => `'${String(text).replaceAll("'", "''")}'`;

/** One real turn through IPC; its stored rows are the template of the copies. */
async function templateTurn(ipc, host, loopback) {
  loopback.reply({ content: "我先看看项目。", tool_calls: [{ name: "list_components", arguments: { filter: "HS" } }] });
  loopback.reply({ tool_calls: [{ name: "set_default_solid", arguments: { material: "Copper" } }] });
  loopback.reply(ANSWER);
  {
    const id = crypto.randomUUID();
    const ch = ipc.channel();
    await ipc.call("chat_send", { conversationId: id, text: "散热器的最高温度是多少？", images: [], concise: false, onEvent: ch.arg });
    const db = findDb(host.home);
    const messages = JSON.parse(sql(db, `.mode json\nSELECT seq, body FROM messages WHERE session_id = ${quote(id)} ORDER BY seq;`));
    const sets = JSON.parse(sql(db, `.mode json\nSELECT state, body FROM change_sets WHERE session_id = ${quote(id)};`));
    if (sets.length !== 1) throw new Error(`the template turn made ${sets.length} change sets`);
    return { db, messages: messages.map((m) => m.body), set: JSON.parse(sets[0].body) };
  }
}

/** Writes a conversation of `turns` copies of the template; every second turn has a set. */
function writeConversation(db, template, title, turns) {
  const id = crypto.randomUUID();
  const now = Date.now();
  const lines = ["BEGIN;", `INSERT INTO sessions (id, title, created_at, updated_at) VALUES (${quote(id)}, ${quote(title)}, ${now}, ${now});`];
  let seq = 0;
  for (let t = 0; t < turns; t++) {
    for (const body of template.messages) {
      const message = JSON.parse(body);
      if (message.role === "user" && t === 0) message.content = title;
      lines.push(`INSERT INTO messages (session_id, seq, body) VALUES (${quote(id)}, ${seq++}, ${quote(JSON.stringify(message))});`);
    }
    if (t % 2 === 0) {
      const set = { ...structuredClone(template.set), id: crypto.randomUUID(), conversation_id: id, after_message: seq, state: "applied" };
      for (const op of set.operations ?? []) op.status = "verified";
      lines.push(`INSERT INTO change_sets (id, session_id, state, created_at, updated_at, body) VALUES (${quote(set.id)}, ${quote(id)}, 'applied', ${now + t}, ${now + t}, ${quote(JSON.stringify(set))});`);
    }
  }
  lines.push("COMMIT;");
  sql(db, lines.join("\n"));
  return { id, messages: seq, sets: Math.ceil(turns / 2) };
}

// In the page: the longest gap between animation frames from now until stopped.
const startFrames = (page) =>
  page.evaluate(() => {
    const w = (window.__bench = { longest: 0, frames: 0, over: 0, running: true });
    let last = performance.now();
    const tick = (t) => {
      w.longest = Math.max(w.longest, t - last);
      w.frames += 1;
      if (t - last > 100) w.over += 1;
      last = t;
      if (w.running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
const stopFrames = (page) => page.evaluate(() => ((window.__bench.running = false), window.__bench.longest));
// The frames counted since startFrames and how many of them took over 100 ms.
const frameCounts = (page) => page.evaluate(() => ({ frames: window.__bench.frames, over: window.__bench.over }));

async function openConversation(page, title) {
  await page.getByRole("button", { name: "新对话" }).click();
  await page.getByTestId("chat-empty").waitFor();
  await page.getByTestId("sidebar").getByText(title, { exact: true }).waitFor({ timeout: 20000 });
  const t0 = Date.now();
  await page.getByTestId("sidebar").getByText(title, { exact: true }).click();
  return t0;
}

// In the page, for up to `slice` ms: reads upwards a screen at a time, as a reader paging up
// does, one step a frame after the last has painted; notes every card seen and the most
// elements the list held. Says whether the top is reached (nothing more to show above).
const readUp = (page, slice) =>
  page.evaluate(async (slice) => {
    const list = document.querySelector('[data-testid="chat-items"]');
    const seen = (window.__benchSeen ??= { ids: new Set(), elements: 0 });
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    const note = () => {
      for (const card of list.querySelectorAll('[data-testid="change-set-card"]')) seen.ids.add(card.dataset.id);
      seen.elements = Math.max(seen.elements, list.getElementsByTagName("*").length);
    };
    const t0 = performance.now();
    let top = false;
    while (!top && performance.now() - t0 < slice) {
      note();
      list.scrollTop = Math.max(0, list.scrollTop - list.clientHeight * 0.9);
      await frame();
      await frame();
      top = list.scrollTop === 0 && !document.querySelector('[data-testid="chat-more"]');
    }
    note();
    return { top, cards: seen.ids.size, elements: seen.elements };
  }, slice);

async function fill(page, conversation, title) {
  await startFrames(page);
  const t0 = await openConversation(page, title);
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="change-set-card"]').length > 0, undefined, { timeout: 60000 });
  const shown = Date.now() - t0;
  const opening = await stopFrames(page);
  await startFrames(page);
  // Read up to the first message; not there within the limit: the figure says how far it got.
  let filled = null;
  let progress = { top: false, cards: 0, elements: 0 };
  while (Date.now() - t0 < FILL_LIMIT_MS) {
    progress = await readUp(page, 5000);
    if (progress.top && progress.cards >= conversation.sets) {
      filled = Date.now() - t0;
      break;
    }
  }
  const first = await page.evaluate((title) => document.querySelector('[data-testid="chat-user"]')?.textContent === title, title);
  const longest = await stopFrames(page);
  const counts = await frameCounts(page);
  return { shown, filled, reached: progress.cards, longest: Math.max(opening, longest), opening, reading: longest, ...counts, elements: progress.elements, first };
}

// In the page: times the next turn from its Enter key to the first frame drawn with a card
// not among `cards` and no thinking row, with the moments `chat_send` was posted and its
// reply arrived (before it was read), so the page's own part and the back end's can be told.
const armTurn = (page, cards) =>
  page.evaluate((cards) => {
    const w = window;
    if (!w.__benchTurnHooks) {
      w.__benchTurnHooks = true;
      const parse = JSON.parse;
      const post = w.fetch;
      w.fetch = function (url, init) {
        const t = w.__benchTurn;
        const body = typeof init?.body === "string" ? init.body : "";
        if (t && t.id === undefined && String(url).includes("/__ipc/call") && body.includes('"cmd":"chat_send"')) {
          t.sent = performance.now();
          t.id = parse(body).id;
        }
        return post.apply(this, arguments);
      };
      JSON.parse = function (text, reviver) {
        const t0 = performance.now();
        const value = parse.call(this, text, reviver);
        const t = w.__benchTurn;
        if (t && t.id !== undefined && t.replied === undefined && Array.isArray(value) &&
            value.some((item) => item?.k === "reply" && item.id === t.id)) t.replied = t0;
        return value;
      };
      document.addEventListener("keydown", (e) => {
        const t = w.__benchTurn;
        if (t && t.key === undefined && e.key === "Enter") t.key = performance.now();
      }, true);
    }
    const t = (w.__benchTurn = {});
    const done = () => [...document.querySelectorAll('[data-testid="change-set-card"]')].some((c) => !cards.includes(c.dataset.id)) &&
      !document.querySelector('[data-testid="thinking"]');
    // Looked at once a frame; drawn once the task after that frame's rendering runs.
    const tick = () => {
      if (done()) setTimeout(() => (t.painted = performance.now()), 0);
      else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }, cards);

const turnSplit = (page) =>
  page.waitForFunction(() => {
    const t = window.__benchTurn;
    if (t?.painted === undefined || t.replied === undefined || t.key === undefined) return null;
    return { own: t.sent - t.key + (t.painted - t.replied), backEnd: t.replied - t.sent };
  }, undefined, { timeout: 10000 });

/** One turn in the open conversation: ask → card, then apply → answer. */
async function turn(page, loopback, n) {
  loopback.reply({ content: "我先看看项目。", tool_calls: [{ name: "list_components", arguments: { filter: "HS" } }] });
  loopback.reply({ tool_calls: [{ name: "set_default_solid", arguments: { material: "Copper" } }] });
  loopback.reply(ANSWER);
  loopback.reply(`已写入并核对 ${n}。`);
  // The cards shown before; the page holds only those near the view, so a new one is one
  // not among them.
  const cards = await page.evaluate(() => [...document.querySelectorAll('[data-testid="change-set-card"]')].map((c) => c.dataset.id));
  await startFrames(page);
  const input = page.getByTestId("composer-input");
  await input.fill(`第 ${n} 个问题`);
  await armTurn(page, cards);
  const requests = loopback.requests.length;
  const t0 = Date.now();
  await input.press("Enter");
  await page.waitForFunction((c) => [...document.querySelectorAll('[data-testid="change-set-card"]')].some((card) => !c.includes(card.dataset.id)) &&
    !document.querySelector('[data-testid="thinking"]'), cards, { timeout: 30000 });
  const ask = Date.now() - t0;
  const split = await turnSplit(page);
  const aiBytes = loopback.requests.slice(requests).filter((r) => r.url.endsWith("/chat/completions")).map((r) => Buffer.byteLength(r.body));
  const pending = page.locator('[data-testid="change-set-card"][data-state="pending"]').last().getByRole("button", { name: "全部应用" });
  await pending.waitFor({ timeout: 10000 });
  // A list that stops short of its end leaves the button under the status bar.
  await pending.evaluate((b) => b.scrollIntoView({ block: "center" }));
  const t1 = Date.now();
  await pending.click();
  await page.waitForFunction((text) => [...document.querySelectorAll('[data-testid="chat-answer"]')].some((a) => a.textContent.includes(text)) &&
    !document.querySelector('[data-testid="thinking"]') && !document.querySelector('[data-testid="applying-row"]'), `已写入并核对 ${n}。`, { timeout: 30000 });
  const apply = Date.now() - t1;
  return { ask, apply, ...split, aiBytes, longest: await stopFrames(page) };
}

async function historyTimes(ipc, conversations) {
  {
    const out = [];
    for (const c of conversations) {
      await ipc.call("session_history", { conversationId: c.id });
      const times = [];
      for (let i = 0; i < HISTORY_RUNS; i++) {
        const t0 = performance.now();
        await ipc.call("session_history", { conversationId: c.id });
        times.push(performance.now() - t0);
      }
      out.push({ messages: c.messages, ms: median(times) });
    }
    return out;
  }
}

try {
  await withShell({ width: 1200, height: 800 }, async ({ page, host, loopback }) => {
    // One command client for the run: the host keeps a single event stream per page.
    const ipc = await connectIpc(host);
    const template = await templateTurn(ipc, host, loopback);
    const perTurn = template.messages.length;
    const turnsFor = (messages) => Math.ceil(messages / perTurn);
    const big = writeConversation(template.db, template, "五千条消息", turnsFor(5000));
    const short = writeConversation(template.db, template, "十轮对话", 9);
    const long = writeConversation(template.db, template, "三百轮对话", 299);
    const sizes = [500, 1000, 2000].map((m) => writeConversation(template.db, template, `${m} 条消息`, turnsFor(m)));

    const history = await historyTimes(ipc, [...sizes, big]);
    ipc.close();

    const base = history[0];
    const ratio = (a, b) => (a / b).toFixed(2);
    console.log(`chat scaling in WebKitGTK through IPC (${perTurn} messages a turn)`);
    console.log(`session_history: ${history.map((h) => `${h.messages} msgs ${h.ms.toFixed(1)} ms`).join(", ")}; ` +
      `5k / (10 × 500) = ${ratio(history.at(-1).ms, (base.ms * history.at(-1).messages) / base.messages)} (goal ≤ 1.2)`);
    if (HISTORY_ONLY) return;
    // The sidebar lists what was written once the page loads again.
    await page.goto(host.url);
    await page.getByTestId("shell").waitFor();
    await page.waitForTimeout(500); // the lazily loaded Markdown renderer, as at start-up

    const filled = await fill(page, big, "五千条消息");
    console.log(`fill ${big.messages} messages / ${big.sets} sets: end shown ${ms(filled.shown)}, ` +
      `${filled.filled === null ? `not filled in ${FILL_LIMIT_MS / 1000} s (${filled.reached} of ${big.sets} cards)` : `filled ${ms(filled.filled)}`}, ` +
      `longest frame ${ms(filled.longest)} (goal ≤ 100 ms; opening ${ms(filled.opening)}, reading ${ms(filled.reading)}, ` +
      `${filled.over} of ${filled.frames} reading frames over 100 ms), at most ${filled.elements} elements in the list, ` +
      `first message ${filled.first ? "shown" : "NOT shown"} at the top`);
    const turns = {};
    for (const [name, c, title] of [["10", short, "十轮对话"], ["300", long, "三百轮对话"]]) {
      await openConversation(page, title);
      // The end of the conversation is what a turn starts from.
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="change-set-card"]').length > 0, undefined, { timeout: 60000 })
        .catch(async (e) => {
          await page.screenshot({ path: "/tmp/chat_scaling_bench_failure.png" });
          throw e;
        });
      const runs = [];
      for (let i = 0; i < TURNS; i++) runs.push(await turn(page, loopback, i));
      turns[name] = {
        ask: median(runs.map((r) => r.ask)),
        apply: median(runs.map((r) => r.apply)),
        own: median(runs.map((r) => r.own)),
        backEnd: median(runs.map((r) => r.backEnd)),
        aiRequests: runs[0].aiBytes.length,
        aiKb: median(runs.map((r) => Math.max(...r.aiBytes))) / 1024,
        longest: Math.max(...runs.map((r) => r.longest)),
      };
      const t = turns[name];
      console.log(`turn ${name}: ask → card ${ms(t.ask)} (in the page: its own ${ms(t.own)}, back end ${ms(t.backEnd)} with ` +
        `${t.aiRequests} AI requests of up to ${t.aiKb.toFixed(0)} KB), apply → answer ${ms(t.apply)}, longest frame ${ms(t.longest)}`);
    }

    const [t10, t300] = [turns["10"], turns["300"]];
    console.log(`turn 300 / turn 10: the page's own cost ${ratio(t300.own, t10.own)}× (goal ≤ 1.2×); ` +
      `back end ${ratio(t300.backEnd, t10.backEnd)}× (${ms(t300.backEnd - t10.backEnd)} more, its AI requests ` +
      `${(t300.aiKb / t10.aiKb).toFixed(1)}× as large); ask as the driver sees it ${ratio(t300.ask, t10.ask)}×, ` +
      `apply ${ratio(t300.apply, t10.apply)}×`);
  });
} finally {
  await closeBrowser();
  clearTimeout(limit);
}
