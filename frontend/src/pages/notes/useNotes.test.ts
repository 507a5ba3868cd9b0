import { afterEach, describe, expect, it, vi } from "vitest";

// The hook's logic lives in refs and stable callbacks, so one render is enough to drive
// it: hooks are answered by this minimal stand-in, effects run at once.
vi.mock("react", () => ({
  useCallback: <F>(fn: F) => fn,
  useRef: <T>(value: T) => ({ current: value }),
  useState: <T>(init: T | (() => T)) => {
    const cell = { value: typeof init === "function" ? (init as () => T)() : init };
    const set = (next: T | ((old: T) => T)) => {
      cell.value = typeof next === "function" ? (next as (old: T) => T)(cell.value) : next;
    };
    return [cell.value, set];
  },
  useEffect: (effect: () => void) => effect(),
}));
vi.mock("../../components/ui/toaster", () => ({ toastFailure: vi.fn() }));

// The back end: sync commands run in the order they arrive, and their replies are held
// until the test lets them through, as a slow write would be.
const files = new Map<string, string>();
const replies: { id: number; value: unknown }[] = [];
let deliver: (items: unknown[]) => void = () => {};
// The page's timers, dropped when a test ends: an autosave a test leaves pending would
// otherwise write into the files of a later one on a slow machine.
const timers = new Set<ReturnType<typeof setTimeout>>();
afterEach(() => {
  timers.forEach(clearTimeout);
  timers.clear();
});
(globalThis as unknown as { window: unknown }).window = {
  setTimeout: (fn: () => void, ms?: number) => {
    const id = setTimeout(() => {
      timers.delete(id);
      fn();
    }, ms);
    timers.add(id);
    return id;
  },
  clearTimeout: (id: ReturnType<typeof setTimeout>) => {
    timers.delete(id);
    clearTimeout(id);
  },
  __ZEPHLOR_IPC__: {
    kind: "test",
    post(message: string) {
      const { id, cmd, args } = JSON.parse(message) as { id: number; cmd: string; args: Record<string, string> };
      replies.push({ id, value: run(cmd, args) });
    },
    attach(fn: (items: unknown[]) => void) {
      deliver = fn;
    },
  },
};

function run(cmd: string, args: Record<string, string>): unknown {
  switch (cmd) {
    case "notes_list":
      return [...files.keys()].map((id) => ({ id, modified: 0, excerpt: "" }));
    case "note_read":
      return files.get(args.id) ?? "";
    case "note_write":
      files.set(args.id, args.content);
      return { id: args.id, modified: 0, excerpt: "" };
    case "note_delete":
      files.delete(args.id);
      return null;
  }
  throw new Error(`unexpected command ${cmd}`);
}

const settle = () => new Promise((r) => setTimeout(r, 0));

/** Lets every held reply through, and those of the calls they lead to, until none is left. */
async function answerAll() {
  await settle();
  while (replies.length) {
    deliver(replies.splice(0).map(({ id, value }) => ({ k: "reply", id, ok: true, v: value })));
    await settle();
  }
}

const { useNotes } = await import("./useNotes");

/** The notes hook over the files `stored`, with `ids` opened in turn. Replies are held again afterwards. */
async function opening(stored: Record<string, string>, ids: string[]) {
  files.clear();
  for (const [id, text] of Object.entries(stored)) files.set(id, text);
  const notes = useNotes();
  await answerAll();
  for (const id of ids) {
    const selected = notes.select(id);
    await answerAll();
    await selected;
  }
  return notes;
}

/** Opens a (holding `text`), then b: a's text is remembered. */
const leftA = (text = "a text") => opening({ a: text, b: "b text" }, ["a", "b"]);

describe("deleting a note", () => {
  it("is not undone by an autosave of that note queued behind one on its way", async () => {
    const notes = await opening({ a: "old" }, ["a"]);

    notes.edit("a", "first");
    void notes.flush(); // its write is on its way, its reply not back yet
    await settle();
    notes.edit("a", "second");
    void notes.flush(); // waits for the first write
    const removed = notes.remove("a");
    await answerAll();
    await removed;

    expect(files.has("a")).toBe(false);
  });
});

describe("opening a note again", () => {
  it("shows it at once with the text it was left with, before its read is back", async () => {
    const notes = await leftA();
    void notes.select("a");
    await settle();
    expect(notes.currentText()).toBe("a text");
    await answerAll();
    expect(notes.currentText()).toBe("a text");
  });

  it.each([
    { name: "the file changed meanwhile: the text read replaces it", typed: null, shows: "changed on disk" },
    { name: "typed into before the read is back: the edit stands", typed: "a text!", shows: "a text!" },
  ])("$name", async ({ typed, shows }) => {
    const notes = await leftA();
    files.set("a", "changed on disk");
    const selected = notes.select("a");
    await settle();
    if (typed !== null) notes.edit("a", typed);
    await answerAll();
    await selected;
    expect(notes.currentText()).toBe(shows);
  });

  it("shows the note clicked last when an earlier one's read comes back late", async () => {
    const notes = await leftA();
    const first = notes.select("a");
    await settle();
    const second = notes.select("b");
    await answerAll();
    await Promise.all([first, second]);
    expect(notes.currentText()).toBe("b text");
  });
});

describe("image links saved after their note was left", () => {
  const place = { held: "one\n\ntwo\n", placed: "one\n\n![](assets/i.png)\n\ntwo\n" };
  const links = "![](assets/i.png)";

  it.each([
    { name: "go where they were pasted while the note holds the text it was left with", file: place.held, stored: place.placed },
    { name: "go after the last line of a note changed since", file: "one\n", stored: `one\n\n${links}\n` },
  ])("$name", async ({ file, stored }) => {
    const notes = await leftA(place.held);
    files.set("a", file);
    notes.linkLate("a", links, place);
    await answerAll();
    expect(files.get("a")).toBe(stored);
    expect(files.get("b")).toBe("b text");
  });

  it("are shown and saved in the note opened again meanwhile", async () => {
    const notes = await leftA(place.held);
    const selected = notes.select("a");
    await answerAll();
    await selected;
    notes.linkLate("a", links, place);
    await answerAll();
    expect(notes.currentText()).toBe(place.placed);
    const flushed = notes.flush();
    await answerAll();
    await flushed;
    expect(files.get("a")).toBe(place.placed);
  });

  it("are dropped, with no message, for a note deleted meanwhile", async () => {
    const { toastFailure } = await import("../../components/ui/toaster");
    vi.mocked(toastFailure).mockClear();
    const notes = await leftA(place.held);
    const removed = notes.remove("a");
    await answerAll();
    await removed;
    notes.linkLate("a", links, place);
    await answerAll();
    expect(files.has("a")).toBe(false);
    expect(toastFailure).not.toHaveBeenCalled();
  });
});

describe("leaving a note while its write is on its way", () => {
  it("writes an edit taken meanwhile (an image's link come in) before the next note is read", async () => {
    const notes = await opening({ a: "a text", b: "b text" }, ["a"]);

    notes.edit("a", "a text!");
    const leaving = notes.select("b");
    await settle(); // the write of "a text!" is on its way, its reply held
    notes.edit("a", "a text! ![](assets/i.png)");
    await answerAll();
    await leaving;
    notes.edit("b", "b text?"); // the open note's edit is the one pending now

    expect(files.get("a")).toBe("a text! ![](assets/i.png)");
    expect(notes.currentText()).toBe("b text?");
  });
});
