import { describe, expect, it } from "vitest";
import {
  filterNotes,
  formatNoteTime,
  imageMarkdown,
  keepOpened,
  noteDetail,
  noteImageSrc,
  zoomAfterWheel,
  zoomLabel,
  withImageLinks,
  type KeptNote,
} from "./notes";
import { parsePid } from "./settings";
import { parseZoom } from "./storage";

const NOTES = [
  { id: "Meeting 3 4", modified: 0, excerpt: "Heat sink layout" },
  { id: "风扇曲线", modified: 0, excerpt: "" },
  { id: "C notes", modified: 0, excerpt: "MESH advice" },
];

describe("the note list's search", () => {
  it.each([
    ["", ["Meeting 3 4", "风扇曲线", "C notes"]],
    ["   ", ["Meeting 3 4", "风扇曲线", "C notes"]],
    ["meeting", ["Meeting 3 4"]],
    ["  HEAT ", ["Meeting 3 4"]],
    ["mesh", ["C notes"]],
    ["风扇", ["风扇曲线"]],
    ["notes", ["C notes"]],
    ["zzz", []],
  ])("%j shows %j", (search, ids) => {
    expect(filterNotes(NOTES, search).map((n) => n.id)).toEqual(ids);
  });
});

describe("the time of an entry", () => {
  const now = new Date(2026, 2, 14, 18, 30);
  it.each([
    ["today shows hour and minute", new Date(2026, 2, 14, 9, 5).getTime(), "09:05"],
    ["just after midnight is today", new Date(2026, 2, 14, 0, 1).getTime(), "00:01"],
    ["yesterday shows the date", new Date(2026, 2, 13, 23, 59).getTime(), "2026/3/13"],
    ["the same day of another year shows the date", new Date(2025, 2, 14, 9, 5).getTime(), "2025/3/14"],
  ])("%s", (_, modified, text) => {
    expect(formatNoteTime(modified, now)).toBe(text);
  });

  it("joins the excerpt with a dot only when there is one", () => {
    const modified = new Date(2026, 2, 14, 9, 5).getTime();
    expect(noteDetail({ id: "a", modified, excerpt: "First line" }, now)).toBe("09:05 · First line");
    expect(noteDetail({ id: "a", modified, excerpt: "" }, now)).toBe("09:05");
  });
});

describe("zoom", () => {
  it.each([
    [null, 1],
    ["", 1],
    ["abc", 1],
    ["NaN", 1],
    ["Infinity", 1],
    ["3", 2.5],
    ["0.1", 0.6],
    ["1.26", 1.3],
    ["1.24", 1.2],
    ["2.5", 2.5],
  ])("the stored %j reads as %d", (text, zoom) => {
    expect(parseZoom(text)).toBe(zoom);
  });

  it.each([
    [1, -100, 1.1],
    [1, 100, 0.9],
    [2.5, -100, 2.5],
    [2.4, -1, 2.5],
    [0.6, 100, 0.6],
    [0.7, 1, 0.6],
    // Repeated steps never drift away from one decimal.
    [1.1, -3, 1.2],
    [1.2, 3, 1.1],
    [1, 0, 1],
  ])("%d with a wheel delta of %d gives %d", (zoom, delta, next) => {
    expect(zoomAfterWheel(zoom, delta)).toBe(next);
  });

  it("labels the zoom as a whole percentage", () => {
    expect(zoomLabel(1.1)).toBe("110%");
    expect(zoomLabel(0.6)).toBe("60%");
    expect(zoomLabel(2.5)).toBe("250%");
  });
});

describe("the process-id field", () => {
  it.each([
    ["1234", 1234],
    ["0", 0],
    ["", 0],
    ["abc", 0],
    ["12ab", 12],
    [" 42", 42],
    ["007", 7],
    ["-5", 0],
    ["4294967295", 4294967295],
    ["4294967296", 0],
    ["99999999999999999999999", 0],
    ["1e5", 1],
  ])("%j is saved as %d", (text, pid) => {
    expect(parsePid(text)).toBe(pid);
  });
});

describe("note image addresses", () => {
  const scheme = (path: string) => `note://localhost/${encodeURIComponent(path)}`;
  it.each([
    ["assets/20250314-093005.png", "note://localhost/assets%2F20250314-093005.png"],
    ["./assets/a.png", "note://localhost/assets%2Fa.png"],
    ["/assets/a.png", "note://localhost/assets%2Fa.png"],
    ["assets/my%20shot.png", "note://localhost/assets%2Fmy%20shot.png"],
    ["assets/%E5%9B%BE.png", "note://localhost/assets%2F%E5%9B%BE.png"],
    // Not valid percent-encoding: taken as written.
    ["assets/100%.png", "note://localhost/assets%2F100%25.png"],
    ["https://example.invalid/a.png", "https://example.invalid/a.png"],
    ["data:image/png;base64,AAAA", "data:image/png;base64,AAAA"],
    ["//cdn.invalid/a.png", "//cdn.invalid/a.png"],
    ["note://localhost/assets%2Fa.png", "note://localhost/assets%2Fa.png"],
  ])("%j shows %j", (address, src) => {
    expect(noteImageSrc(address, scheme)).toBe(src);
  });

  it("writes saved images as links with encoded addresses, an empty line apart", () => {
    expect(imageMarkdown(["assets/a b.png", "assets/图.png"])).toBe("![](assets/a%20b.png)\n\n![](assets/%E5%9B%BE.png)");
    expect(imageMarkdown([])).toBe("");
  });
});

describe("image links saved after their editor was left", () => {
  const links = "![](assets/a.png)";
  const place = { held: "one\n\ntwo\n", placed: "one\n\n![](assets/a.png)\n\ntwo\n" };
  it.each([
    ["go where they were pasted while the note holds the text left", place.held, place, place.placed],
    ["go after the last line of a note changed since", "one\n\ntwo\n\nthree\n", place, "one\n\ntwo\n\nthree\n\n![](assets/a.png)\n"],
    ["go after a last line with no line end", "one", place, "one\n\n![](assets/a.png)\n"],
    ["go after a last empty line as they are", "one\n\n", place, "one\n\n![](assets/a.png)\n"],
    ["are the whole of an emptied note", "", place, links],
    ["go at the end with no place known", place.held, null, "one\n\ntwo\n\n![](assets/a.png)\n"],
  ])("%s", (_, text, at, expected) => {
    expect(withImageLinks(text, links, at)).toBe(expected);
  });
});

describe("the live editors kept", () => {
  // Editors of notes a, b and c, the most recent first; b's editor has taken an edit.
  const a = { id: "a", key: 3, opened: "A" };
  const b = { id: "b", key: 2, opened: "B" };
  const c = { id: "c", key: 1, opened: "C" };
  const kept = [a, b, c];
  const holds = (k: KeptNote) => (k === b ? "B edited" : k.opened);
  const all = (_id: string) => true;
  const keep = (open: { id: string; text: string }, exists = all, max = 3) => keepOpened(kept, open, holds, exists, max, 9);

  it("answers the same list when the open note's editor is already first", () => {
    expect(keep({ id: "a", text: "A" })).toBe(kept);
  });

  it.each([
    ["a kept editor holding the text read comes first, unchanged", { id: "b", text: "B edited" }, all, 3, [b, a, c]],
    ["one holding other text than the note now has is replaced", { id: "b", text: "B" }, all, 3, [{ id: "b", key: 9, opened: "B" }, a, c]],
    ["a note not kept gets a new editor and the oldest goes", { id: "d", text: "D" }, all, 3, [{ id: "d", key: 9, opened: "D" }, a, b]],
    ["at most max are kept", { id: "c", text: "C" }, all, 2, [c, a]],
    ["editors of notes that are gone are dropped", { id: "a", text: "A" }, (id: string) => id !== "b", 3, [a, c]],
  ])("%s", (_, open, exists, max, expected) => {
    expect(keep(open, exists, max)).toEqual(expected);
  });

  it("keeps the very editor objects, so their keys stay", () => {
    const next = keep({ id: "c", text: "C" });
    expect(next[0]).toBe(c);
    expect(next[1]).toBe(a);
  });
});
