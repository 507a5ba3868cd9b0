import { appWindow, Channel, convertFileSrc, invoke, listen, transportKind } from "../../../frontend/src/ipc";

// The page self-check of the test programs: checks the front end's transport end to end
// from inside a page under the product's policy, and reports through a command the test
// programs register. In the desktop window it then closes the window, which ends the
// program the way a user would.

interface Check {
  name: string;
  ok: boolean;
  detail: string;
}

async function check(name: string, body: () => Promise<string | void>): Promise<Check> {
  try {
    const detail = (await body()) ?? "";
    return { name, ok: true, detail };
  } catch (e) {
    return { name, ok: false, detail: typeof e === "string" ? e : JSON.stringify(e) ?? String(e) };
  }
}

function expect(cond: boolean, what: string): void {
  if (!cond) throw what;
}

async function policyIsEnforced(): Promise<string> {
  let evalRan = false;
  try {
    evalRan = (0, eval)("1 + 1") === 2;
  } catch {
    evalRan = false;
  }
  expect(!evalRan, "eval ran");
  const inline = document.createElement("script");
  inline.textContent = "window.__inlineRan = true;";
  document.head.appendChild(inline);
  await new Promise((r) => setTimeout(r, 50));
  expect(!(window as unknown as { __inlineRan?: boolean }).__inlineRan, "inline script ran");
  return "eval and inline script refused";
}

async function commandRoundTrip(): Promise<string> {
  const reply = await invoke<{ settings: Record<string, unknown> }>("get_settings");
  expect(typeof reply.settings === "object" && reply.settings !== null, "no settings member");
  await invoke("save_settings", { settings: reply.settings });
  const again = await invoke<{ settings: unknown }>("get_settings");
  expect(JSON.stringify(again) === JSON.stringify(reply), "settings changed on a round trip");
  let unknown = "";
  await invoke("no_such_command").catch((e) => (unknown = String(e)));
  expect(unknown === "Command no_such_command not found", `unknown command gave: ${unknown}`);
  return "get_settings/save_settings round trip";
}

async function channelOrder(): Promise<string> {
  const count = 200;
  const seen: number[] = [];
  const channel = new Channel<{ n: number }>();
  channel.onmessage = (m) => seen.push(m.n);
  const reply = await invoke<number>("selftest_channel", { count, onEvent: channel });
  expect(reply === count, `reply ${reply}`);
  expect(seen.length === count, `only ${seen.length} of ${count} messages before the reply`);
  seen.forEach((n, i) => expect(n === i, `message ${i} was ${n}`));
  return `${count} messages in order before the reply`;
}

async function bridgeStateEvents(): Promise<string> {
  const states: string[] = [];
  const unlisten = await listen<{ state: string }>("bridge-state", (s) => states.push(s.state));
  try {
    await invoke("bridge_restart").catch(() => {});
    const deadline = Date.now() + 10000;
    while (Date.now() < deadline && !states.some((s) => s !== "starting")) {
      await new Promise((r) => setTimeout(r, 50));
    }
    expect(states.length > 0, "no bridge-state event");
    return states.join(" → ");
  } finally {
    unlisten();
  }
}

// A 1x1 PNG saved as a note image must load in the page through the note scheme.
const onePixelPng = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

async function noteImageShows(): Promise<string> {
  const bytes = Uint8Array.from(atob(onePixelPng), (c) => c.charCodeAt(0));
  const path = await invoke<string>("note_save_image", bytes, { headers: { "x-extension": "png" } });
  const img = new Image();
  const address = convertFileSrc(path);
  await new Promise<void>((resolve, reject) => {
    img.onload = () => resolve();
    img.onerror = () => reject(`${address} did not load`);
    img.src = address;
    document.body.appendChild(img);
  });
  img.remove();
  expect(img.naturalWidth === 1 && img.naturalHeight === 1, `size ${img.naturalWidth}x${img.naturalHeight}`);
  return `${path} shown from ${address.split("/").slice(0, 3).join("/")}`;
}

async function runSelfTest(): Promise<void> {
  const checks: Check[] = [];
  checks.push(await check("policy", policyIsEnforced));
  checks.push(await check("command", commandRoundTrip));
  checks.push(await check("channel", channelOrder));
  checks.push(await check("bridge-state", bridgeStateEvents));
  checks.push(await check("note-image", noteImageShows));
  const result = { ok: checks.every((c) => c.ok), checks };
  (window as unknown as { __selftestResult?: unknown }).__selftestResult = result;
  await invoke("selftest_report", { result }).catch(() => {});
  if (transportKind !== "http") await appWindow.close().catch(() => {});
}

void runSelfTest();
