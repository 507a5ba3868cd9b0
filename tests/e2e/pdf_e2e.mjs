// The PDF export in the real window under Xvfb: a note with Chinese text and images is
// opened on the notes page, exported through the native save dialog, and the file is
// checked with poppler's tools (pages, paper size, the text, the 0.6 in left margin, every
// image drawn). The note is exported twice: the second PDF must have its images too.
// usage: node pdf_e2e.mjs <zephlor> [--pages N] (N: paragraphs enough for about N pages;
// with it the script prints how long the print took, for the benchmark)
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { check, cleanup, endProgram, freshHome, startProgram, startXvfb, STATE_WAIT_MS, waitFor } from "./common.mjs";

const args = process.argv.slice(2);
const programExe = args[0];
const pagesWanted = args.includes("--pages") ? Number(args[args.indexOf("--pages") + 1]) : 0;
const SCREEN = { width: 1600, height: 1000 };
const home = freshHome();
const started = [];

// PNG files: the fixtures and the screen shots.
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
};
// An RGB PNG from its rows, each led by its filter byte (0).
const encodePng = (width, height, raw) => {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
};
const solidPng = (width, height, [r, g, b]) => {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) raw.set([r, g, b], y * (width * 3 + 1) + 1 + x * 3);
  }
  return encodePng(width, height, raw);
};
const RED = [255, 0, 0];
const BLUE = [0, 0, 255];

const NOTE_ID = "导出测试";
const CHINESE = "散热器的热阻约为零点五开每瓦";
const notesDir = path.join(home, "Documents", "Zephlor", "Notes");
fs.mkdirSync(path.join(notesDir, "assets"), { recursive: true });
// A small picture shown twice and a large one: every one must be drawn, the same picture
// twice included. The files are made here and sound: WebKit paints a PNG whose compressed
// data fails its check only where it first decodes it, so such a file prints blank.
fs.writeFileSync(path.join(notesDir, "assets", "red.png"), solidPng(160, 160, RED));
fs.writeFileSync(path.join(notesDir, "assets", "blue big.png"), solidPng(2400, 1600, BLUE));
const IMAGES = 3;
let body = `# 机箱散热\n\n${CHINESE}。\n\n![](assets/red.png)\n\n| 部件 | 功率 |\n|---|---|\n| CPU | 65 W |\n\n` +
  "![](assets/blue%20big.png)\n\n![](assets/red.png)\n";
for (let i = 0; i < pagesWanted * 12; i++) {
  body += `\n## 第 ${i + 1} 段\n\n风扇曲线与自然对流的设置说明，这一段用来把笔记撑到很多页。Fan curve and natural convection notes, paragraph ${i + 1}.\n`;
}
fs.writeFileSync(path.join(notesDir, `${NOTE_ID}.md`), body);
const outputs = [path.join(home, "out", "export.pdf"), path.join(home, "out", "again.pdf")];
fs.mkdirSync(path.dirname(outputs[0]));

const xvfb = await startXvfb(SCREEN);
started.push({ kill: xvfb.stop });
const xenv = { ...process.env, DISPLAY: xvfb.display };
const wm = spawn("openbox", ["--sm-disable"], { env: xenv, stdio: "ignore" });
started.push(wm);
const xdotool = (...a) => execFileSync("xdotool", a, { env: xenv, encoding: "utf8" }).trim();
const DIALOG_TITLE = "将笔记导出为 PDF";
// xdotool's name patterns do not match these titles, so names are compared here.
const findWindow = (title) => {
  for (const id of xdotool("search", "--onlyvisible", "--name", ".*").split("\n")) {
    try {
      if (xdotool("getwindowname", id) === title) return id;
    } catch {
      // gone meanwhile
    }
  }
  return null;
};
const geometry = (win) => {
  const out = Object.fromEntries(xdotool("getwindowgeometry", "--shell", win).split("\n").map((l) => l.split("=")));
  return { x: +out.X, y: +out.Y, width: +out.WIDTH, height: +out.HEIGHT };
};
// The screen as a PNG (from xwd's little-endian BGR image), for looking at a failed run.
const screenshot = (name) => {
  const dir = process.env.ZEPHLOR_ARTIFACTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  const b = execFileSync("xwd", ["-root", "-silent"], { env: xenv, maxBuffer: 64 << 20 });
  const header = b.readUInt32BE(0);
  const width = b.readUInt32BE(16);
  const height = b.readUInt32BE(20);
  const bpp = b.readUInt32BE(44) / 8;
  const line = b.readUInt32BE(48);
  const colours = b.readUInt32BE(76);
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = header + colours * 12 + y * line + x * bpp;
      const to = y * (width * 3 + 1) + 1 + x * 3;
      raw[to] = b[at + 2];
      raw[to + 1] = b[at + 1];
      raw[to + 2] = b[at];
    }
  }
  fs.writeFileSync(path.join(dir, name), encodePng(width, height, raw));
};

const program = startProgram(programExe, home, {
  DISPLAY: xvfb.display,
  ZEPHLOR_STARTUP_TRACE: "1",
  XDG_DOCUMENTS_DIR: path.join(home, "Documents"),
});

try {
  await waitFor(async () => program.err.includes("[startup] first command"), 30000, "the shell's first command");
  const win = xdotool("search", "--sync", "--onlyvisible", "--name", "^Zephlor$").split("\n")[0];
  xdotool("windowmove", win, "0", "0");
  await waitFor(async () => geometry(win).x === 0, STATE_WAIT_MS, "the window at the corner");
  const g = geometry(win);
  const click = async (x, y) => {
    xdotool("mousemove", String(g.x + x), String(g.y + y));
    xdotool("click", "1");
    await new Promise((r) => setTimeout(r, 400));
  };
  await new Promise((r) => setTimeout(r, 1500));
  // The sidebar's 笔记 entry, then the first note of the list.
  await click(60, 92);
  await new Promise((r) => setTimeout(r, 1500));
  await click(380, 150);
  await new Promise((r) => setTimeout(r, 2500));
  screenshot("pdf-notes.png");
  // The PDF button at the right end of the note's toolbar, the native save dialog, the
  // file written: how long the print took, or null when it failed.
  const exportTo = async (output, shot) => {
    await click(g.width - 45, 112);
    const dialog = await waitFor(async () => findWindow(DIALOG_TITLE) !== null, 15000, "the save dialog").then(
      () => true,
      () => false,
    );
    screenshot(`${shot}-dialog.png`);
    if (!check(dialog, "the native save dialog 将笔记导出为 PDF opens")) return null;
    const dialogWin = findWindow(DIALOG_TITLE);
    xdotool("windowactivate", "--sync", dialogWin);
    xdotool("key", "--clearmodifiers", "ctrl+a");
    xdotool("type", "--delay", "5", output);
    const t0 = Date.now();
    xdotool("key", "Return");
    setTimeout(() => screenshot(`${shot}-toast.png`), 1500);
    const written = await waitFor(async () => fs.existsSync(output) && fs.statSync(output).size > 0 &&
      /%%EOF\s*$/.test(fs.readFileSync(output, "latin1").slice(-64)), 30000, "the PDF file").then(() => true, () => false);
    const took = Date.now() - t0;
    screenshot(`${shot}-after.png`);
    if (!written) console.log(execFileSync("find", [home, "-name", "*.pdf"], { encoding: "utf8" }));
    if (process.env.ZEPHLOR_ARTIFACTS && written) {
      fs.copyFileSync(output, path.join(process.env.ZEPHLOR_ARTIFACTS, `${shot}.pdf`));
    }
    await new Promise((r) => setTimeout(r, 800));
    screenshot(`${shot}-done.png`);
    return check(written, "the PDF file was written") ? took : null;
  };
  // Every picture of the note is in the file and painted: an image object for each, and the
  // rendered pages show each object's area (its size over its resolution) in its colour.
  const checkImages = (output, which) => {
    const DPI = 24;
    const rows = execFileSync("pdfimages", ["-list", output], { encoding: "utf8" }).trim().split("\n").slice(2)
      .map((row) => row.trim().split(/\s+/)).filter((f) => f[2] === "image");
    check(rows.length >= IMAGES, `${which}: the PDF holds ${rows.length} of the note's ${IMAGES} images`);
    const expected = { red: 0, blue: 0 };
    for (const f of rows) {
      const [width, height, xppi, yppi] = [Number(f[3]), Number(f[4]), Number(f[12]), Number(f[13])];
      expected[width === 160 ? "red" : "blue"] += ((width / xppi) * DPI) * ((height / yppi) * DPI);
    }
    const dir = fs.mkdtempSync(path.join(home, "pages-"));
    execFileSync("pdftoppm", ["-r", String(DPI), output, path.join(dir, "p")]);
    const seen = { red: 0, blue: 0 };
    for (const file of fs.readdirSync(dir)) {
      const ppm = fs.readFileSync(path.join(dir, file));
      // "P6", width, height, 255, then the RGB bytes.
      const header = /^P6\s+\d+\s+\d+\s+255\s/.exec(ppm.toString("latin1", 0, 32))[0].length;
      for (let at = header; at + 2 < ppm.length; at += 3) {
        const [r, g, b] = [ppm[at], ppm[at + 1], ppm[at + 2]];
        if (r > 200 && g < 60 && b < 60) seen.red++;
        if (b > 200 && r < 60 && g < 60) seen.blue++;
      }
    }
    for (const colour of ["red", "blue"]) {
      const [got, want] = [seen[colour], Math.round(expected[colour])];
      check(want > 0 && got > 0.8 * want, `${which}: the ${colour} pictures are painted (${got} of ${want} px)`);
    }
  };

  const took = await exportTo(outputs[0], "pdf");
  if (took !== null) {
    const output = outputs[0];
    if (pagesWanted) console.log(`BENCH pdf_export pages=${pagesWanted} ms=${took}`);
    const info = execFileSync("pdfinfo", [output], { encoding: "utf8" });
    const pages = Number(/Pages:\s+(\d+)/.exec(info)?.[1] ?? 0);
    const size = /Page size:\s+([\d.]+) x ([\d.]+) pts/.exec(info);
    const [w, h] = size ? [Number(size[1]), Number(size[2])] : [0, 0];
    const a4 = Math.abs(w - 595.28) < 2 && Math.abs(h - 841.89) < 2;
    const letter = Math.abs(w - 612) < 2 && Math.abs(h - 792) < 2;
    check(pages >= 1, `the PDF has ${pages} page(s)`);
    if (pagesWanted) check(pages >= pagesWanted, `the long note fills ${pages} pages`);
    check(a4 || letter, `the paper is A4 or Letter (${w} x ${h} pt)`);
    // Some CJK glyphs come back as their compatibility forms (⽡ for 瓦).
    const text = execFileSync("pdftotext", [output, "-"], { encoding: "utf8" }).normalize("NFKC");
    check(text.includes(CHINESE), "the Chinese text is in the PDF");
    check(text.includes(NOTE_ID), "the note's title heads the PDF");
    check(!text.includes("新建笔记") && !text.includes("搜索笔记"), "only the note is printed, not the page around it");
    const bbox = execFileSync("pdftotext", ["-bbox", "-f", "1", "-l", "1", output, "-"], { encoding: "utf8" });
    const lefts = [...bbox.matchAll(/xMin="([\d.]+)"/g)].map((m) => Number(m[1]));
    const left = Math.min(...lefts);
    check(Math.abs(left - 43.2) < 3, `the left margin is about 43.2 pt (${left})`);
    checkImages(output, "the first export");
    // The pictures are on the page now and were printed once: a second export draws them too.
    if ((await exportTo(outputs[1], "pdf-again")) !== null) checkImages(outputs[1], "the second export");
  }
} catch (e) {
  check(false, e.message);
} finally {
  if (program.exit === null) program.kill("SIGTERM");
  await program.ended(5000);
  await endProgram(program, home);
  for (const p of started.reverse()) p.kill("SIGTERM");
  cleanup(home);
}
