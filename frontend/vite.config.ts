import { defineConfig } from "vite";

// The built files are embedded into the program; keep names stable enough to diff and
// never inline scripts, which the content security policy would refuse.
export default defineConfig({
  base: "/",
  build: {
    outDir: process.env.ZEPHLOR_FRONTEND_OUT ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  server: { port: 1420, strictPort: true },
});
