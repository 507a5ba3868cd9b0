// The browser the flows run in: WebKitGTK (MiniBrowser through WebKitWebDriver), the
// engine of the window and of record, or headless Chromium through playwright-core as a
// second opinion. ZEPHLOR_ENGINE picks one (webkit by default). Either gives
// `newPage({ width, height, colorScheme })` → { page, release({ healthy }) } with a
// Playwright-style page, and `close()`.
import path from "node:path";
import { pathToFileURL } from "node:url";
import { launchWebKit } from "./webkit_page.mjs";

export const engine = process.env.ZEPHLOR_ENGINE ?? "webkit";
if (!["webkit", "chromium"].includes(engine)) throw new Error(`ZEPHLOR_ENGINE: no engine ${engine}`);

export function launchBrowser(frontendDir) {
  return engine === "webkit" ? launchWebKit({ frontendDir }) : launchChromium(frontendDir);
}

async function launchChromium(frontendDir) {
  const { chromium } = await import(pathToFileURL(path.join(frontendDir, "node_modules/playwright-core/index.mjs")).href);
  const browser = await chromium.launch({
    executablePath: process.env.ZEPHLOR_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  return {
    engine: "chromium",
    async newPage({ width = 1200, height = 800, colorScheme = "light" } = {}) {
      const context = await browser.newContext({ viewport: { width, height }, colorScheme });
      context.setDefaultTimeout(15000);
      const page = await context.newPage();
      return { page, release: () => context.close() };
    },
    close: () => browser.close(),
  };
}
