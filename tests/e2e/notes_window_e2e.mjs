// The notes editors in the real window under Xvfb with a window manager, with input from
// the X server: an image put on the X clipboard by another program and pasted with Ctrl+V
// into a new note, in live and in source mode, is saved under the notes folder's assets
// and linked from the note file, which never holds a `blob:` address; Markdown block
// shortcuts typed into a new live note give a heading and a list. The front end is the
// built one, served from a development server on loopback so that a probe script added to
// its page can tell where the controls are; it only reads the page.
// usage: node notes_window_e2e.mjs <zephlor> <front end dist folder>
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { check, cleanup, endProgram, freshHome, startDesktop, startProgram, STATE_WAIT_MS, waitFor } from "./common.mjs";
import { serveDist } from "./dist_server.mjs";

const [programExe, distDir] = process.argv.slice(2);
const SCREEN = { width: 1600, height: 1000 };
// A 2×2 PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==",
  "base64",
);

// Posts, whenever it changes: the centres of the controls used here, the open note and its
// mode, the editor and whether it has the focus, the toasts shown.
const PROBE = `(() => {
  let last = "";
  const centre = (el) => {
    if (!el || el.getClientRects().length === 0) return null;
    const r = el.getBoundingClientRect();
    return [Math.round(r.x + r.width / 2), Math.round(r.y + Math.min(r.height / 2, 12))];
  };
  const withText = (selector, text) => [...document.querySelectorAll(selector)].find((el) => el.textContent.trim() === text && el.getClientRects().length > 0);
  setInterval(() => {
    const editor = document.querySelector("[data-testid=note-live] .ProseMirror") ?? document.querySelector("[data-testid=note-source]");
    const state = {
      notes: centre(withText("button", "笔记")),
      create: centre(withText("button", "新建笔记")),
      tabs: Object.fromEntries(["实时", "源码"].map((t) => [t, centre(withText("[role=tab]", t))])),
      mode: document.querySelector("[role=tab][aria-selected=true]")?.textContent.trim() ?? null,
      note: document.querySelector('input[aria-label="笔记标题"]')?.value ?? null,
      editor: editor ? { kind: editor.tagName === "TEXTAREA" ? "源码" : "实时", at: centre(editor), focused: editor.contains(document.activeElement) } : null,
      toasts: [...document.querySelectorAll("[data-sonner-toast]")].map((t) => t.textContent.trim()),
    };
    const text = JSON.stringify(state);
    if (text !== last) { last = text; fetch("/__probe", { method: "POST", body: text }); }
  }, 50);
})();`;

let shown = null;
const server = await serveDist(distDir, PROBE, (state) => (shown = state));
const desktop = await startDesktop(SCREEN);
const { xvfb, env: xenv, xdotool, geometry } = desktop;

const home = freshHome();
const notesDir = path.join(home, "Documents", "Zephlor", "Notes");
const assetsDir = path.join(notesDir, "assets");
const imageFile = path.join(home, "img.png");
fs.writeFileSync(imageFile, PNG);
const program = startProgram(programExe, home, {
  DISPLAY: xvfb.display,
  ZEPHLOR_DEV_URL: server.url,
  XDG_DOCUMENTS_DIR: path.join(home, "Documents"),
});
let clipboardOwner = null;

const assets = () => (fs.existsSync(assetsDir) ? fs.readdirSync(assetsDir).sort() : []);
const noteText = (id) => {
  try {
    return fs.readFileSync(path.join(notesDir, `${id}.md`), "utf8");
  } catch {
    return null;
  }
};

try {
  await waitFor(async () => shown?.notes, 30000, "the shell's page");
  const win = xdotool("search", "--sync", "--onlyvisible", "--name", "^Zephlor$").split("\n")[0];
  await waitFor(async () => geometry(win).width > 100, STATE_WAIT_MS, "the window's size");
  const g = geometry(win);
  const click = ([x, y]) => {
    xdotool("mousemove", String(g.x + x), String(g.y + y));
    xdotool("click", "1");
  };
  click(shown.notes);
  await waitFor(async () => shown.create, 10000, "the notes page");

  // A new note in `mode` with the caret in its editor; the note's id.
  const newNote = async (mode) => {
    const before = shown.note;
    click(shown.create);
    await waitFor(async () => shown.note && shown.note !== before && shown.tabs[mode], 10000, "the new note");
    if (shown.mode !== mode) click(shown.tabs[mode]);
    await waitFor(async () => shown.editor?.kind === mode && shown.editor.at, 10000, `the ${mode} editor`);
    click(shown.editor.at);
    await waitFor(async () => shown.editor?.focused, STATE_WAIT_MS, `the focus in the ${mode} editor`);
    return shown.note;
  };

  for (const mode of ["实时", "源码"]) {
    const id = await newNote(mode);
    const had = assets();
    // Another program owns the clipboard and offers only the image.
    clipboardOwner?.kill("SIGTERM");
    clipboardOwner = spawn("xclip", ["-quiet", "-selection", "clipboard", "-t", "image/png", "-i", imageFile],
      { env: xenv, stdio: "ignore" });
    await waitFor(async () => {
      try {
        return execFileSync("xclip", ["-o", "-selection", "clipboard", "-t", "TARGETS"], { env: xenv, encoding: "utf8" })
          .includes("image/png");
      } catch {
        return false;
      }
    }, STATE_WAIT_MS, "the image on the X clipboard");
    xdotool("key", "--clearmodifiers", "ctrl+v");
    const linked = await waitFor(async () => /\]\(assets\//.test(noteText(id) ?? ""), 15000, "the link in the note file")
      .then(() => true, () => false);
    const text = noteText(id) ?? "";
    const added = assets().filter((name) => !had.includes(name));
    check(linked, `${mode}: Ctrl+V with an image on the X clipboard links a saved image in the note ` +
      `(file: ${JSON.stringify(text)}; toasts: ${JSON.stringify(shown.toasts)})`);
    check(added.length === 1 && PNG.equals(fs.readFileSync(path.join(assetsDir, added[0]))),
      `${mode}: one file with the image's bytes is saved under assets (new: ${JSON.stringify(added)})`);
    check(added.length === 1 && text.includes(`](assets/${added[0]})`), `${mode}: the note links that file`);
    check(!text.includes("blob:"), `${mode}: the note holds no blob: address`);
  }

  const id = await newNote("实时");
  for (const [i, line] of ["# Heading here", "- item one", "second item"].entries()) {
    if (i > 0) xdotool("key", "Return");
    xdotool("type", "--", line);
  }
  const wanted = /^# Heading here\n\n([*-]) item one\n\1 second item\n*$/;
  await waitFor(async () => wanted.test(noteText(id) ?? ""), 15000, "the typed note").then(
    () => check(true, "typed into a new live note: a heading followed by a two-item list is saved"),
    () => check(false, `typed into a new live note: a heading and a two-item list (file: ${JSON.stringify(noteText(id))})`));

  program.kill("SIGTERM");
  await program.ended(10000);
  check(program.exit?.code === 0, `the program ends with exit code 0 (got ${JSON.stringify(program.exit)})`);
} catch (e) {
  check(false, `${e.message} (shown: ${JSON.stringify(shown)})`);
} finally {
  await endProgram(program, home);
  clipboardOwner?.kill("SIGTERM");
  desktop.stop();
  server.close();
  cleanup(home);
}
