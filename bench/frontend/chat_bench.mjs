// The chat page's rendering speed in headless Chromium against the test host: a history
// of 500 messages with 50 change-set cards, and one answer streamed as 10,000 deltas
// (delivered in bursts as the event stream would) through the page's event path.
// Goals: history visible within 300 ms; the deltas handled in under 1 s with no frame
// longer than 50 ms.
//   ZEPHLOR_TEST_HOST=build/release/zephlor_test_host ZEPHLOR_FRONTEND=frontend \
//     node bench/frontend/chat_bench.mjs
import { closeBrowser, withShell } from "../../tests/e2e/harness.mjs";

const MESSAGES = 500;
const CARDS = 50;
const DELTAS = 10000;
const BURST = 200; // deltas per event-stream batch

function history() {
  const items = [];
  for (let i = 0; i < MESSAGES / 2; i++) {
    items.push({ kind: "user", text: `问题 ${i}：散热器 HS${i} 的最高温度是多少？` });
    items.push({ kind: "tool", call_id: `c${i}`, name: "get_goal_results", arguments: {}, ok: true });
    items.push({
      kind: "assistant",
      text: `## 结果 ${i}\n\n最高温度为 **${(60 + i / 10).toFixed(1)} °C**，位于 \`HS${i}\`。\n\n| 目标 | 值 |\n|---|---|\n| Tmax | ${60 + i} |\n| Q | ${i} W |\n\n- 芯片\n- 电源`,
    });
    if (i % (MESSAGES / 2 / CARDS) === 0) {
      items.push({
        kind: "change_set",
        change_set: {
          id: `cs-${i}`, state: "applied", project: "Forced convection",
          operations: [0, 1].map((index) => ({
            index, status: "verified", summary: `Set heat source ${index}: 5 W → ${index + 6} W`, warnings: [], error: null,
            reversible: true, undo: { tool: "update_feature" }, preview: { target: { selector: "HS1" } },
            checks: [{ item: "power", ok: true, actual: index + 6.0000001, expected: index + 6, note: null }],
          })),
        },
      });
    }
  }
  return items;
}

await withShell({ before: () => {} }, async ({ page }) => {
  await page.evaluate(() => (window.__ZEPHLOR_CHAT_PROBE__ = {}));
  // The probe is read when the page mounts: open a fresh conversation to attach it.
  await page.getByRole("button", { name: "新对话" }).click();
  await page.waitForFunction(() => typeof window.__ZEPHLOR_CHAT_PROBE__.show === "function");
  // Let the lazily loaded Markdown renderer arrive, as it does at start-up.
  await page.waitForTimeout(500);

  // Visible: the end of the conversation (what the list shows) is rendered and painted;
  // top: the list sent to its top shows the first message (only the items near the view
  // are in the page, so the items above render when the view reaches them).
  const shown = process.env.BENCH_NO_HISTORY ? { visible: 0, filled: 0 } : await page.evaluate(async ({ items, lastAnswer }) => {
    const t0 = performance.now();
    window.__ZEPHLOR_CHAT_PROBE__.show(items);
    const when = (done) => new Promise((resolve) => {
      const check = () => (done() ? requestAnimationFrame(() => resolve(performance.now() - t0)) : requestAnimationFrame(check));
      check();
    });
    // The last answer, rendered as Markdown (the page holds only the items near the view).
    const visible = await when(() => [...document.querySelectorAll('[data-testid="chat-answer"]')]
      .some((a) => a.querySelector(".markdown table") && a.textContent.includes(lastAnswer)));
    const list = document.querySelector('[data-testid="chat-items"]');
    list.scrollTop = 0;
    const filled = await when(() => list.scrollTop === 0 &&
      list.querySelector('[data-testid="chat-user"]')?.textContent.startsWith(items[0].text));
    return { visible, filled };
  }, { items: history(), lastAnswer: `结果 ${MESSAGES / 2 - 1}` });

  const cdp = process.env.BENCH_PROFILE ? await page.context().newCDPSession(page) : null;
  if (cdp) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
    await cdp.send("Profiler.start");
  }
  const stream = await page.evaluate(async ({ deltas, burst }) => {
    const probe = window.__ZEPHLOR_CHAT_PROBE__;
    const word = "热";
    let longest = 0;
    let last = performance.now();
    let running = true;
    const gaps = [];
    const frames = () => {
      const now = performance.now();
      longest = Math.max(longest, now - last);
      gaps.push(Math.round(now - last));
      last = now;
      if (running) requestAnimationFrame(frames);
    };
    requestAnimationFrame(frames);
    await new Promise((r) => requestAnimationFrame(r));
    // Each burst is its own task, as each batch of the event stream is (no timer clamping);
    // the producer lets a frame through after 8 ms of delivering, as a network stream leaves room for
    // rendering, so a long frame below is the page's own work.
    const port = new MessageChannel();
    const nextTask = () => new Promise((r) => {
      port.port1.onmessage = () => r();
      port.port2.postMessage(0);
    });
    const t0 = performance.now();
    let resumed = t0;
    for (let sent = 0; sent < deltas; sent += burst) {
      for (let i = 0; i < burst; i++) probe.deliver({ type: "delta", content: (sent + i) % 40 === 39 ? "\n\n" : word });
      if (performance.now() - resumed > 8) {
        await new Promise((r) => requestAnimationFrame(r));
        resumed = performance.now();
      } else {
        await nextTask();
      }
    }
    await new Promise((resolve) => {
      const check = () => {
        const answer = [...document.querySelectorAll('[data-testid="chat-answer"]')].pop();
        if (answer && answer.textContent.length >= deltas * 0.9) resolve();
        else requestAnimationFrame(check);
      };
      check();
    });
    const total = performance.now() - t0;
    running = false;
    return { total, longest, gaps };
  }, { deltas: DELTAS, burst: BURST });

  if (cdp) {
    const { profile } = await cdp.send("Profiler.stop");
    const self = new Map();
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    const dt = profile.timeDeltas;
    profile.samples.forEach((id, i) => {
      const n = byId.get(id);
      const key = `${n.callFrame.functionName || "(anon)"} ${n.callFrame.url.split("/").pop()}:${n.callFrame.lineNumber}`;
      self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
    });
    console.log([...self].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => `${v.toFixed(1).padStart(8)} ms  ${k}`).join("\n"));
  }
  const line = (name, value, goal) => console.log(`${name.padEnd(44)} ${value.toFixed(1).padStart(8)} ms   (goal ${goal})`);
  line(`history of ${MESSAGES} messages + ${CARDS} cards visible`, shown.visible, "≤ 300 ms");
  line(`  ... then the first message at the top`, shown.filled, "—");
  line(`${DELTAS} deltas handled, total`, stream.total, "< 1000 ms");
  line(`${DELTAS} deltas, longest frame`, stream.longest, "≤ 50 ms");
  if (process.env.BENCH_FRAMES) console.log(stream.gaps.join(" "));
});
await closeBrowser();
