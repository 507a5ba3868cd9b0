import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The built files are embedded into the program; keep names stable enough to diff and
// never inline scripts, which the content security policy would refuse.
export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss()],
  build: {
    outDir: process.env.ZEPHLOR_FRONTEND_OUT ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
    // Chinese text escaped: a script that is all ASCII is kept by the engine at one byte
    // a character instead of two.
    rolldownOptions: { output: { charset: "ascii" } },
  },
  server: { port: 1420, strictPort: true },
  // A test's time limit only ends a hung test: beside the browser flows a loaded machine
  // took over the default 5 s for the longest ones.
  test: { include: ["src/**/*.test.ts"], environment: "node", testTimeout: 60_000 },
});
