// The self-check page: built with the front end's own IPC module, served by the test
// programs under /__test/ with the product's content security policy.
import { fileURLToPath } from "node:url";

export default {
  root: fileURLToPath(new URL(".", import.meta.url)),
  base: "/__test/",
  logLevel: "warn",
  build: {
    outDir: process.env.ZEPHLOR_TEST_PAGES_OUT ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
};
