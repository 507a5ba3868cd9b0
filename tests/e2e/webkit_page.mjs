// The flows' page in WebKitGTK, the engine of the window: MiniBrowser driven by
// WebKitWebDriver through selenium-webdriver, each browser on an Xvfb display of its own.
// It gives the part of Playwright's Page, Locator, Keyboard and Mouse that the flows use,
// with real WebDriver input: pointer actions at an element's centre once it is
// actionable (attached, visible, stable, enabled, not covered), key actions for keys and
// text. Elements are found in the page by webkit_dom.js, bundled with
// dom-accessibility-api for role and name queries.
//
// WebKitWebDriver serves one session, so each browser has a driver of its own; browsers
// are kept between tests of a file (each test's host has its own origin) and quit when
// the file ends.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import path from "node:path";
import { pathToFileURL } from "node:url";

const MINIBROWSER = process.env.ZEPHLOR_MINIBROWSER ?? "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
// A browser start under automation now and then stalls on a busy machine: a start that
// has not answered by then is abandoned and tried afresh.
const START_WAIT_MS = [15000, 20000, 30000, 30000];
const DEFAULT_TIMEOUT_MS = 15000;
// Browsers open at once in one test process; more tests wait for one to be handed back.
const MAX_BROWSERS = Number(process.env.ZEPHLOR_E2E_BROWSERS ?? 3);
const POLL_MS = 50;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Everything started here, killed when the process ends however it ends.
const started = new Set();
process.on("exit", () => {
  for (const child of started) killGroup(child, "SIGKILL");
});

function killGroup(child, signal = "SIGTERM") {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // already gone
  }
}

function track(child) {
  started.add(child);
  child.once("exit", () => started.delete(child));
  return child;
}

/** A private X server; resolves once it accepts clients. */
function startXvfb() {
  return new Promise((resolve, reject) => {
    const xvfb = track(spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
      detached: true,
    }));
    xvfb.stdio[3].once("data", (d) => resolve({ display: `:${String(d).trim()}`, process: xvfb }));
    xvfb.once("exit", () => reject(new Error("Xvfb ended")));
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function withDeadline(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms))),
  ]);
}

// Playwright's key names as WebDriver keys.
function keyTable(Key) {
  return {
    Enter: Key.ENTER, Escape: Key.ESCAPE, Tab: Key.TAB, Backspace: Key.BACK_SPACE, Delete: Key.DELETE,
    End: Key.END, Home: Key.HOME, PageUp: Key.PAGE_UP, PageDown: Key.PAGE_DOWN, Insert: Key.INSERT,
    ArrowLeft: Key.ARROW_LEFT, ArrowRight: Key.ARROW_RIGHT, ArrowUp: Key.ARROW_UP, ArrowDown: Key.ARROW_DOWN,
    Control: Key.CONTROL, ControlOrMeta: Key.CONTROL, Alt: Key.ALT, Shift: Key.SHIFT, Meta: Key.META, Space: " ",
    ...Object.fromEntries(Array.from({ length: 12 }, (_, i) => [`F${i + 1}`, Key[`F${i + 1}`]])),
  };
}

// The event flags of held modifiers (see Mouse.wheel).
const MODIFIER_FLAGS = { Control: "ctrlKey", ControlOrMeta: "ctrlKey", Alt: "altKey", Shift: "shiftKey", Meta: "metaKey" };

const pattern = (value) => (value instanceof RegExp ? { source: value.source, flags: value.flags } : value);

/**
 * Starts the WebKitGTK side for one test process. `frontendDir` holds the npm packages
 * (selenium-webdriver, rolldown, dom-accessibility-api).
 */
export async function launchWebKit({ frontendDir }) {
  const require = createRequire(path.join(frontendDir, "package.json"));
  const webdriver = require("selenium-webdriver");
  const domScript = await bundleDomScript(frontendDir);
  const idle = [];
  const all = new Set();
  const waiting = []; // resolvers of pages waiting for a browser
  let starts = Promise.resolve();

  async function startBrowser(colorScheme) {
    let lastError;
    for (const wait of START_WAIT_MS) {
      const browser = new Browser(webdriver, domScript, colorScheme);
      try {
        await withDeadline(browser.start(), wait, "starting MiniBrowser");
        return browser;
      } catch (e) {
        lastError = e;
        await browser.quit();
      }
    }
    throw lastError;
  }

  // One start at a time: starts side by side only make each other stall.
  function startInTurn(colorScheme) {
    const started = starts.then(() => startBrowser(colorScheme));
    starts = started.catch(() => {});
    return started;
  }

  // A kept browser of the scheme, or a new one while fewer than MAX_BROWSERS are open;
  // otherwise the page waits for one to be handed back.
  async function takeBrowser(colorScheme) {
    for (;;) {
      const at = idle.findIndex((b) => b.colorScheme === colorScheme);
      if (at >= 0) return idle.splice(at, 1)[0];
      if (all.size >= MAX_BROWSERS && idle.length > 0) {
        const other = idle.shift();
        all.delete(other);
        await other.quit();
      }
      if (all.size < MAX_BROWSERS) {
        const slot = {};
        all.add(slot);
        try {
          const browser = await startInTurn(colorScheme);
          all.add(browser);
          return browser;
        } finally {
          all.delete(slot);
          wake();
        }
      }
      await new Promise((resolve) => waiting.push(resolve));
    }
  }

  function wake() {
    waiting.shift()?.();
  }

  return {
    engine: "webkit",
    /** A page of the given viewport; `release()` hands its browser back. */
    async newPage({ width = 1200, height = 800, colorScheme = "light", timeout = DEFAULT_TIMEOUT_MS } = {}) {
      const browser = await takeBrowser(colorScheme);
      const page = await browser.open({ width, height, timeout }).catch(async (e) => {
        all.delete(browser);
        await browser.quit();
        wake();
        throw e;
      });
      return {
        page,
        release: async ({ healthy }) => {
          if (healthy && (await browser.reset())) idle.push(browser);
          else {
            all.delete(browser);
            await browser.quit();
          }
          wake();
        },
      };
    },
    async close() {
      idle.length = 0;
      await Promise.all([...all].map((b) => b.quit?.()));
      all.clear();
    },
  };
}

async function bundleDomScript(frontendDir) {
  const { rolldown } = await import(pathToFileURL(path.join(frontendDir, "node_modules/rolldown/dist/index.mjs")).href);
  const bundle = await rolldown({
    input: new URL("./webkit_dom.js", import.meta.url).pathname,
    resolve: { modules: [path.join(frontendDir, "node_modules")] },
    logLevel: "silent",
  });
  const { output } = await bundle.generate({ format: "iife", name: "__zq" });
  await bundle.close();
  return `${output[0].code}\nwindow.__zq = __zq;`;
}

/** One MiniBrowser with its driver and X display. */
class Browser {
  constructor(webdriver, domScript, colorScheme) {
    this.webdriver = webdriver;
    this.domScript = domScript;
    this.colorScheme = colorScheme;
    this.keys = keyTable(webdriver.Key);
    this.children = [];
    this.current = null; // the window handle commands go to
    this.chrome = null; // window size less viewport size
  }

  async start() {
    this.xvfb = await startXvfb();
    this.children.push(this.xvfb.process);
    const port = await freePort();
    const driver = track(spawn("WebKitWebDriver", [`--port=${port}`], {
      env: { ...process.env, DISPLAY: this.xvfb.display },
      stdio: "ignore",
      detached: true,
    }));
    this.children.push(driver);
    const server = `http://127.0.0.1:${port}`;
    for (let ready = false; !ready;) {
      if (driver.exitCode !== null) throw new Error("WebKitWebDriver ended");
      ready = await fetch(`${server}/status`).then((r) => r.ok, () => false);
      if (!ready) await sleep(POLL_MS);
    }
    const args = ["--automation"];
    if (this.colorScheme === "dark") args.push("--dark-mode");
    const capabilities = new this.webdriver.Capabilities({
      browserName: "MiniBrowser",
      "webkitgtk:browserOptions": { binary: MINIBROWSER, args },
    });
    this.driver = await new this.webdriver.Builder().usingServer(server).withCapabilities(capabilities).build();
    await this.driver.manage().setTimeouts({ script: 60000, pageLoad: 60000 });
    this.main = await this.driver.getWindowHandle();
    this.current = this.main;
  }

  async quit() {
    if (this.driver) await withDeadline(this.driver.quit(), 10000, "quitting MiniBrowser").catch(() => {});
    this.driver = null;
    for (const child of this.children) if (child.exitCode === null) killGroup(child, "SIGKILL");
    this.children = [];
  }

  /** Commands go to the window of `handle`. */
  async use(handle) {
    if (this.current === handle) return;
    await this.driver.switchTo().window(handle);
    this.current = handle;
  }

  async open({ width, height, timeout }) {
    const page = new Page(this, this.main, timeout);
    await page.setViewportSize({ width, height });
    return page;
  }

  /** Makes the browser ready for the next test; false when it is not worth keeping. */
  async reset() {
    try {
      await withDeadline((async () => {
        for (const handle of await this.driver.getAllWindowHandles()) {
          if (handle === this.main) continue;
          await this.use(handle);
          await this.driver.close();
        }
        this.current = null;
        await this.use(this.main);
        await this.driver.executeScript("try { localStorage.clear(); sessionStorage.clear(); } catch {}");
        await this.driver.get("about:blank");
        await this.actions().clear();
      })(), 15000, "resetting MiniBrowser");
      for (const child of this.clipboardOwners ?? []) killGroup(child, "SIGKILL");
      this.clipboardOwners = [];
      return true;
    } catch {
      return false;
    }
  }

  actions() {
    return this.driver.actions({ async: true });
  }

  /** Runs an X client on this browser's display (xdotool, xclip). */
  x(command, args, options = {}) {
    const result = spawnSync(command, args, { env: { ...process.env, DISPLAY: this.xvfb.display }, timeout: 10000, ...options });
    if (result.status !== 0) throw new Error(`${command} ${args.join(" ")}: ${result.stderr}`);
    return result.stdout;
  }
}

class Page {
  constructor(browser, handle, timeout) {
    this.browser = browser;
    this.handle = handle;
    this.defaultTimeout = timeout;
    this.listeners = { pageerror: [] };
    this.address = "about:blank";
    this.keyboard = new Keyboard(this);
    this.mouse = new Mouse(this);
  }

  // --- plumbing

  /**
   * Runs `body` (a function body with `z` the in-page module and `args`) in the page;
   * page errors gathered since the last call go to the pageerror listeners.
   */
  async run(body, ...args) {
    const { driver } = this.browser;
    await this.browser.use(this.handle);
    const script = `const z = window.__zq; if (!z) return { missing: true };
      const args = arguments;
      return Promise.resolve((async () => { ${body} })()).then((value) => ({ value, errors: z.takeErrors() }));`;
    let result = await driver.executeScript(script, ...args);
    if (result?.missing) {
      await driver.executeScript(this.browser.domScript);
      result = await driver.executeScript(script, ...args);
    }
    for (const error of result.errors) for (const listener of this.listeners.pageerror) listener(new Error(error));
    return result.value;
  }

  /** Calls `fn` until it returns something other than undefined, or fails after `timeout`. */
  async poll(fn, timeout, what) {
    const deadline = Date.now() + (timeout ?? this.defaultTimeout);
    let last = "";
    for (;;) {
      const result = await fn();
      if (result?.wait === undefined && result !== undefined) return result;
      last = result?.wait ?? last;
      if (Date.now() > deadline) throw new Error(`timed out after ${timeout ?? this.defaultTimeout} ms waiting for ${what}${last ? ` (${last})` : ""}`);
      await sleep(POLL_MS);
    }
  }

  actions() {
    return this.browser.actions();
  }

  async perform(actions) {
    await this.browser.use(this.handle);
    await actions.perform();
  }

  // --- Page

  on(event, listener) {
    (this.listeners[event] ??= []).push(listener);
  }

  async goto(url) {
    await this.browser.use(this.handle);
    await this.browser.driver.get(url);
    this.address = url;
    await this.run("return true;");
  }

  url() {
    return this.address;
  }

  async evaluate(fn, arg) {
    return this.run(`return (${fn})(args[0]);`, arg);
  }

  async waitForFunction(fn, arg, { timeout } = {}) {
    return this.poll(async () => (await this.run(`return (${fn})(args[0]) || undefined;`, arg)) ?? undefined, timeout, `${fn}`);
  }

  async waitForTimeout(ms) {
    await sleep(ms);
  }

  async setViewportSize({ width, height }) {
    const { driver } = this.browser;
    await this.browser.use(this.handle);
    const inner = () => driver.executeScript("return [innerWidth, innerHeight];");
    if (!this.browser.chrome) {
      await driver.manage().window().setRect({ x: 0, y: 0, width, height });
      const [w, h] = await inner();
      const rect = await driver.manage().window().getRect();
      this.browser.chrome = { width: rect.width - w, height: rect.height - h };
    }
    const { chrome } = this.browser;
    await driver.manage().window().setRect({ x: 0, y: 0, width: width + chrome.width, height: height + chrome.height });
    await this.poll(async () => {
      const [w, h] = await inner();
      return w === width && h === height ? true : { wait: `viewport ${w}×${h}` };
    }, undefined, `a ${width}×${height} viewport`);
  }

  async screenshot({ path: file }) {
    await this.browser.use(this.handle);
    fs.writeFileSync(file, Buffer.from(await this.browser.driver.takeScreenshot(), "base64"));
  }

  context() {
    const browser = this.browser;
    return {
      async newPage() {
        await browser.driver.switchTo().newWindow("window");
        browser.current = await browser.driver.getWindowHandle();
        return new Page(browser, browser.current, DEFAULT_TIMEOUT_MS);
      },
      // WebKitGTK asks no permission for what the flows do.
      async grantPermissions() {},
    };
  }

  /** The text on the X clipboard of this browser's display. */
  clipboardText() {
    return String(this.browser.x("xclip", ["-o", "-selection", "clipboard"]));
  }

  /** Puts `bytes` of `type` on the X clipboard, owned by xclip until the browser is reset. */
  setClipboard(bytes, type) {
    const owner = track(spawn("xclip", ["-selection", "clipboard", "-t", type, "-i"], {
      env: { ...process.env, DISPLAY: this.browser.xvfb.display },
      stdio: ["pipe", "ignore", "ignore"],
      detached: true,
    }));
    owner.stdin.end(bytes);
    (this.browser.clipboardOwners ??= []).push(owner);
    return this.poll(async () => {
      const targets = spawnSync("xclip", ["-o", "-selection", "clipboard", "-t", "TARGETS"], {
        env: { ...process.env, DISPLAY: this.browser.xvfb.display },
        timeout: 5000,
      });
      return String(targets.stdout).includes(type) ? true : undefined;
    }, undefined, "the clipboard to hold the image");
  }

  // --- locators

  locator(css, options) {
    return new Locator(this, []).locator(css, options);
  }

  getByRole(role, options) {
    return new Locator(this, []).getByRole(role, options);
  }

  getByTestId(id) {
    return new Locator(this, []).getByTestId(id);
  }

  getByText(text, options) {
    return new Locator(this, []).getByText(text, options);
  }
}

class Locator {
  constructor(page, steps) {
    this.page = page;
    this.steps = steps;
  }

  with(...steps) {
    return new Locator(this.page, [...this.steps, ...steps]);
  }

  toString() {
    return this.steps.map((s) => JSON.stringify(s)).join(" >> ");
  }

  // --- narrowing

  locator(css, { hasText } = {}) {
    const located = this.with({ kind: "css", css });
    return hasText === undefined ? located : located.filter({ hasText });
  }

  getByRole(role, { name, exact = false } = {}) {
    return this.with({ kind: "role", role, name: pattern(name), exact });
  }

  getByTestId(id) {
    return this.with({ kind: "testid", id });
  }

  getByText(text, { exact = false } = {}) {
    return this.with({ kind: "text", text: pattern(text), exact });
  }

  filter({ hasText }) {
    return this.with({ kind: "hasText", text: pattern(hasText) });
  }

  and(other) {
    return this.with({ kind: "and", steps: other.steps });
  }

  first() {
    return this.with({ kind: "nth", index: 0 });
  }

  last() {
    return this.with({ kind: "nth", index: -1 });
  }

  nth(index) {
    return this.with({ kind: "nth", index });
  }

  // --- reading

  /** Runs `body` with `el` the one element (null when none), after the strict check. */
  one(body, ...args) {
    return this.page.run(`const el = z.one(args[0], args[1]); ${body}`, this.steps, this.toString(), ...args);
  }

  /** Like `one`, but waits for the element to be there. */
  async attached(body, timeout, ...args) {
    return this.page.poll(
      () => this.one(`if (!el) return { wait: "no element" }; ${body}`, ...args),
      timeout,
      this.toString(),
    );
  }

  count() {
    return this.page.run("return z.resolve(args[0]).length;", this.steps);
  }

  textContent({ timeout } = {}) {
    return this.attached("return { text: el.textContent };", timeout).then((r) => r.text);
  }

  innerText({ timeout } = {}) {
    return this.attached("return { text: z.innerText(el) };", timeout).then((r) => r.text);
  }

  inputValue({ timeout } = {}) {
    return this.attached("return { text: el.value };", timeout).then((r) => r.text);
  }

  getAttribute(name, { timeout } = {}) {
    return this.attached("return { value: el.getAttribute(args[2]) };", timeout, name).then((r) => r.value);
  }

  allInnerTexts() {
    return this.page.run("return z.resolve(args[0]).map(z.innerText);", this.steps);
  }

  allTextContents() {
    return this.page.run("return z.resolve(args[0]).map((el) => el.textContent);", this.steps);
  }

  isVisible() {
    return this.one("return el !== null && z.isVisible(el);");
  }

  async isHidden() {
    return !(await this.isVisible());
  }

  isEnabled({ timeout } = {}) {
    return this.attached("return { enabled: !z.isDisabled(el) };", timeout).then((r) => r.enabled);
  }

  async isDisabled(options) {
    return !(await this.isEnabled(options));
  }

  evaluate(fn, arg, { timeout } = {}) {
    return this.attached(`return { value: await (${fn})(el, args[2]) };`, timeout, arg).then((r) => r.value);
  }

  evaluateAll(fn, arg) {
    return this.page.run(`return (${fn})(z.resolve(args[0]), args[1]);`, this.steps, arg);
  }

  async waitFor({ state = "visible", timeout } = {}) {
    const conditions = {
      attached: "el !== null",
      detached: "el === null",
      visible: "el !== null && z.isVisible(el)",
      hidden: "el === null || !z.isVisible(el)",
    };
    await this.page.poll(
      () => this.one(`return (${conditions[state]}) ? true : { wait: "not ${state} yet" };`),
      timeout,
      `${this} to be ${state}`,
    );
  }

  // --- input

  /** The viewport point a pointer action goes to, once the element is actionable. */
  point({ force = false, enabled = false, timeout } = {}) {
    return this.page.poll(
      () => this.page.run("return z.actionPoint(args[0], args[1], args[2]);", this.steps, this.toString(), { force, enabled }),
      timeout,
      `${this} to be actionable`,
    );
  }

  async click({ force = false, button = "left", timeout } = {}) {
    const { x, y } = await this.point({ force, enabled: true, timeout });
    await this.page.mouse.click(x, y, { button });
  }

  async hover({ force = false, timeout } = {}) {
    const { x, y } = await this.point({ force, timeout });
    await this.page.mouse.move(x, y);
  }

  /** Focuses the element, as Playwright does before keys go to it. */
  async focus({ timeout } = {}) {
    await this.attached("el.focus(); return true;", timeout);
  }

  async blur({ timeout } = {}) {
    await this.attached("el.blur(); return true;", timeout);
  }

  async press(key, options) {
    await this.focus(options);
    await this.page.keyboard.press(key);
  }

  async pressSequentially(text, { delay = 0, timeout } = {}) {
    await this.focus({ timeout });
    await this.page.keyboard.type(text, { delay });
  }

  type(text, options) {
    return this.pressSequentially(text, options);
  }

  /** Selects the field's content with the keyboard and types `text` over it. */
  async fill(text, { timeout } = {}) {
    await this.page.poll(
      () => this.one(`if (!el) return { wait: "no element" };
        if (!z.isVisible(el)) return { wait: "not visible" };
        if (z.isDisabled(el) || el.readOnly) return { wait: "not editable" };
        el.focus(); return true;`),
      timeout,
      `${this} to be editable`,
    );
    await this.page.keyboard.press("Control+a");
    if (text === "") await this.page.keyboard.press("Delete");
    else await this.page.keyboard.type(text);
  }
}

class Keyboard {
  constructor(page) {
    this.page = page;
    this.held = new Set();
  }

  key(name) {
    if (name in this.page.browser.keys) return this.page.browser.keys[name];
    if ([...name].length !== 1) throw new Error(`unknown key ${name}`);
    return name;
  }

  async down(name) {
    await this.page.perform(this.page.actions().keyDown(this.key(name)));
    this.held.add(name);
  }

  async up(name) {
    await this.page.perform(this.page.actions().keyUp(this.key(name)));
    this.held.delete(name);
  }

  /** `Control+Shift+x` style: the modifiers held around the last key. */
  async press(combo) {
    const parts = combo.endsWith("+") && combo.length > 1 ? [...combo.slice(0, -2).split("+"), "+"] : combo.split("+");
    const keys = parts.map((p) => this.key(p));
    let actions = this.page.actions();
    for (const k of keys) actions = actions.keyDown(k);
    for (const k of keys.reverse()) actions = actions.keyUp(k);
    await this.page.perform(actions);
  }

  async type(text, { delay = 0 } = {}) {
    let actions = this.page.actions();
    for (const ch of text) {
      const k = ch === "\n" ? this.page.browser.keys.Enter : ch;
      actions = actions.keyDown(k).keyUp(k);
      if (delay) actions = actions.pause(delay);
    }
    await this.page.perform(actions);
  }
}

class Mouse {
  constructor(page) {
    this.page = page;
    this.at = { x: 0, y: 0 };
    this.origin = page.browser.webdriver.Origin.VIEWPORT;
  }

  async move(x, y) {
    x = Math.round(x);
    y = Math.round(y);
    await this.page.perform(this.page.actions().move({ x, y, origin: this.origin }));
    this.at = { x, y };
  }

  async click(x, y, { button = "left" } = {}) {
    const { Button } = this.page.browser.webdriver;
    const which = { left: Button.LEFT, middle: Button.MIDDLE, right: Button.RIGHT }[button];
    await this.move(x, y);
    await this.page.perform(this.page.actions().press(which).release(which));
  }

  /**
   * WebKitGTK's WebDriver wheel leaves out the held modifiers, and MiniBrowser keeps a real
   * Ctrl+wheel for its own zoom, so a wheel turned with a key held is the one input given
   * to the page as a dispatched event, at the element under the pointer. The real window
   * gets real ones.
   */
  async wheel(deltaX, deltaY) {
    const held = [...this.page.keyboard.held].filter((k) => k in MODIFIER_FLAGS);
    if (held.length === 0) {
      await this.page.perform(this.page.actions().scroll(this.at.x, this.at.y, Math.round(deltaX), Math.round(deltaY), this.origin));
      return;
    }
    const flags = Object.fromEntries(held.map((k) => [MODIFIER_FLAGS[k], true]));
    await this.page.run(`const [x, y, deltaX, deltaY, flags] = args;
      const target = document.elementFromPoint(x, y) ?? document.body;
      target.dispatchEvent(new WheelEvent("wheel", { clientX: x, clientY: y, deltaX, deltaY, deltaMode: 0,
        bubbles: true, cancelable: true, composed: true, view: window, ...flags }));
      return true;`, this.at.x, this.at.y, deltaX, deltaY, flags);
  }
}
