import { describe, expect, it, vi } from "vitest";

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
(globalThis as unknown as { window: unknown }).window = {
  setTimeout,
  clearTimeout,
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

describe("deleting a note", () => {
  it("is not undone by an autosave of that note queued behind one on its way", async () => {
    files.clear();
    files.set("a", "old");
    const notes = useNotes();
    await answerAll();
    const selected = notes.select("a");
    await answerAll();
    await selected;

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
