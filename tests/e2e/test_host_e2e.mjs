// Drives the embedded front end against the HTTP test host, in WebKitGTK (the window's
// engine) or Chromium as a second opinion (ZEPHLOR_ENGINE, see browsers.mjs): the
// page loads with its policy header and shows the bridge state, the host's self-check
// page (the front end's transport under the same policy) passes its checks (policy, a
// command round trip, channel order before the reply, bridge-state events), the token
// is enforced, and the host leaves no bridge process behind when it ends.
// usage: node test_host_e2e.mjs <zephlor_test_host> <frontend dir>
import { spawn } from "node:child_process";
import readline from "node:readline";
import { launchBrowser } from "./browsers.mjs";
import { check, cleanup, envWithHome, freshHome, processesWithHome, STATE_WAIT_MS, waitFor } from "./common.mjs";

const [hostExe, frontendDir] = process.argv.slice(2);

const home = freshHome();
const host = spawn(hostExe, ["--exit-on-stdin-eof"], { env: envWithHome(home), stdio: ["pipe", "pipe", "inherit"] });
let exitCode = null;
const exited = new Promise((resolve) => host.on("exit", (code) => resolve((exitCode = code))));
const lines = readline.createInterface({ input: host.stdout });
const url = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error("the test host printed no address")), 20000);
  lines.on("line", (line) => {
    const m = /^ZEPHLOR_TEST_HOST (\S+)$/.exec(line);
    if (m) {
      clearTimeout(timer);
      resolve(m[1]);
    }
  });
});
const origin = new URL(url).origin;

// Each request on a connection of its own: a pooled connection that the host closes for
// being idle just as the next request goes out fails that request ("other side closed").
const fetchOnce = (address, init = {}) => fetch(address, { ...init, headers: { ...init.headers, connection: "close" } });

// The policy comes with the documents; WebDriver does not show response headers.
async function policyOf(address) {
  const response = await fetchOnce(address);
  await response.arrayBuffer();
  return { status: response.status, policy: response.headers.get("content-security-policy") ?? "" };
}

const browser = await launchBrowser(frontendDir);
try {
  const { page } = await browser.newPage();
  const { status, policy } = await policyOf(url);
  check(status === 200, "index.html is served");
  check(policy.includes("script-src 'self'") && policy.includes("object-src 'none'"), "the page has its policy header");
  check(!/googletagmanager|google-analytics/.test(policy), "no analytics host without a configured container");
  await page.goto(url);

  await waitFor(async () => !["", "正在启动"].includes(await page.locator("#bridge-state").textContent()), 10000, "the bridge state on the page");
  check(true, `page shows bridge state ${await page.locator("#bridge-state").textContent()}`);

  const selfCheckUrl = `${origin}/__test/index.html${new URL(url).search}`;
  check((await policyOf(selfCheckUrl)).policy === policy, "the self-check page has the same policy");
  await page.goto(selfCheckUrl);
  await page.waitForFunction(() => window.__selftestResult !== undefined, null, { timeout: 30000 });
  const result = await page.evaluate(() => window.__selftestResult);
  for (const c of result.checks) check(c.ok, `page self-check ${c.name}: ${c.detail}`);

  // A long batch of stream items comes as several short `data:` lines, which the engine's
  // reader joins cheaply; one line of it all costs the page time in the square of its length.
  {
    const token = new URL(url).searchParams.get("token");
    const client = "long-batch";
    const stream = await fetchOnce(`${origin}/__ipc/events?client=${client}&token=${token}`);
    const reader = stream.body.getReader();
    const decoder = new TextDecoder();
    const events = [];
    let buffer = "";
    const read = (async () => {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        buffer += decoder.decode(value, { stream: true });
        let cut;
        while ((cut = buffer.indexOf("\n\n")) >= 0) {
          events.push(buffer.slice(0, cut));
          buffer = buffer.slice(cut + 2);
          if (events.at(-1).includes('"k":"reply"')) return;
        }
      }
    })();
    await waitFor(async () => events.length > 0, 10000, "the event stream's greeting");
    const count = 20000;
    const call = await fetchOnce(`${origin}/__ipc/call`, {
      method: "POST",
      headers: { "x-zephlor-token": token, "x-zephlor-client": client, "content-type": "application/json" },
      body: JSON.stringify({ id: 1, cmd: "selftest_channel", args: { count, onEvent: "__CHANNEL__:7" } }),
    });
    check(call.status === 204, `the long call is taken (${call.status})`);
    await read;
    await reader.cancel();
    const lines = events.flatMap((e) => e.split("\n")).filter((l) => l.startsWith("data: "));
    const longest = Math.max(...lines.map((l) => l.length));
    check(longest <= 16 * 1024 + 64, `no data line is much over 16 KiB (longest ${longest})`);
    const items = events.filter((e) => e.startsWith("data: "))
      .flatMap((e) => JSON.parse(e.split("\n").map((l) => l.slice("data: ".length)).join("\n")));
    const seen = items.filter((i) => i.k === "ch").map((i) => i.v.n);
    check(seen.length === count && seen.every((n, i) => n === i), `all ${count} items arrive in order (${seen.length})`);
    check(items.at(-1).k === "reply" && items.at(-1).v === count, "the reply comes last");
  }

  const refused = await fetchOnce(`${origin}/__ipc/call`, {
    method: "POST",
    headers: { "x-zephlor-token": "wrong", "content-type": "application/json" },
    body: JSON.stringify({ id: 1, cmd: "get_settings", args: {} }),
  });
  check(refused.status === 403, "a call without the run's token is refused");
  const stream = await fetchOnce(`${origin}/__ipc/events?client=x&token=wrong`);
  check(stream.status === 403, "an event stream without the run's token is refused");
} finally {
  await browser.close();
}

const children = processesWithHome(home).filter((p) => !p.startsWith(`${host.pid}:`));
check(children.some((p) => p.includes("floefd-bridge")), "the bridge process runs under the host");
host.stdin.end();
await Promise.race([exited, new Promise((r) => setTimeout(r, 10000))]);
check(exitCode === 0, `the host ended with exit code 0 (got ${exitCode})`);
await waitFor(async () => processesWithHome(home).length === 0, STATE_WAIT_MS, "no process left").catch(() => {});
const left = processesWithHome(home);
check(left.length === 0, `no process left behind ${left.join("; ")}`);
if (exitCode === null) host.kill("SIGKILL");
cleanup(home);
