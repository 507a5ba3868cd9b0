import { describe, expect, it } from "vitest";

// A stand-in for the desktop window's message handler: records what the page posts and
// lets the test play the back end's items.
const posted: { id: number; cmd: string; args: unknown }[] = [];
let deliver: (items: unknown[]) => void = () => {};
let refusePosts = false;
(globalThis as unknown as { window: unknown }).window = {
  __ZEPHLOR_IPC__: {
    kind: "test",
    post(message: string) {
      if (refusePosts) throw new Error("the page is gone");
      posted.push(JSON.parse(message));
    },
    attach(fn: (items: unknown[]) => void) {
      deliver = fn;
    },
  },
};
const { Channel, invoke } = await import("./ipc");

const flush = () => new Promise((r) => setTimeout(r, 0));

type Scenario = "rejected" | "resolved" | "post throws" | "ended, then resolved";
const cases: { what: string; scenario: Scenario; wrap: (ch: unknown) => Record<string, unknown> }[] = [
  { what: "rejected before the channel was read", scenario: "rejected", wrap: (ch) => ({ onEvent: ch }) },
  { what: "answered without opening the channel", scenario: "resolved", wrap: (ch) => ({ onEvent: ch }) },
  { what: "channel nested in the arguments", scenario: "rejected", wrap: (ch) => ({ options: { list: [1, ch] } }) },
  { what: "the host refused the message", scenario: "post throws", wrap: (ch) => ({ onEvent: ch }) },
  { what: "ended with its count, then answered", scenario: "ended, then resolved", wrap: (ch) => ({ onEvent: ch }) },
];

describe("a call's channels are released when the call settles", () => {
  it.each(cases)("$what", async ({ scenario, wrap }) => {
    const channel = new Channel<string>();
    const seen: string[] = [];
    channel.onmessage = (m) => seen.push(m);
    refusePosts = scenario === "post throws";
    const call = invoke("chat_send", wrap(channel)).then(
      () => "resolved",
      () => "rejected",
    );
    refusePosts = false;
    if (scenario !== "post throws") {
      const { id } = posted[posted.length - 1];
      if (scenario === "ended, then resolved") {
        deliver([
          { k: "ch", ch: channel.id, i: 0, v: "first" },
          { k: "end", ch: channel.id, i: 1 },
        ]);
      }
      deliver([{ k: "reply", id, ok: scenario !== "rejected", v: null }]);
    }
    expect(await call).toBe(scenario === "resolved" || scenario === "ended, then resolved" ? "resolved" : "rejected");
    const before = seen.length;
    // Anything still addressed to the channel finds nobody once it is released.
    deliver([{ k: "ch", ch: channel.id, i: before, v: "late" }]);
    await flush();
    expect(seen).not.toContain("late");
  });

  it("leaves channels of other calls alone", async () => {
    const mine = new Channel<string>();
    const other = new Channel<string>();
    const seen: string[] = [];
    other.onmessage = (m) => seen.push(m);
    const call = invoke("chat_send", { onEvent: mine }).catch(() => {});
    deliver([{ k: "reply", id: posted[posted.length - 1].id, ok: false, v: "bad" }]);
    await call;
    deliver([{ k: "ch", ch: other.id, i: 0, v: "still open" }]);
    expect(seen).toEqual(["still open"]);
  });
});
