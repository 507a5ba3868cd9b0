import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// A page whose frames and tasks run when the test says so: with real timers the order of
// a nested task and the test's own wait depended on how busy the machine was.
let frames = new Map<number, () => void>();
let lastFrame = 0;
const paint = () => {
  const due = [...frames.values()];
  frames = new Map();
  for (const run of due) run();
};
/** Runs every queued task, and the tasks they queue, in the order the page would. */
const tasks = () => vi.runAllTimers();

vi.stubGlobal("window", globalThis);
vi.stubGlobal("requestAnimationFrame", (run: () => void) => {
  frames.set(++lastFrame, run);
  return lastFrame;
});
vi.stubGlobal("cancelAnimationFrame", (frame: number) => frames.delete(frame));

async function freshModule() {
  vi.resetModules();
  return import("./paint");
}

beforeEach(() => {
  frames = new Map();
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
});

afterEach(() => {
  vi.useRealTimers();
});

describe("after the paint", () => {
  it("runs each callback in a task after the next paint, in the order asked, unless cancelled", async () => {
    const { afterPaint } = await freshModule();
    const order: string[] = [];
    afterPaint(() => order.push("bridge_status"));
    const cancel = afterPaint(() => order.push("cancelled"));
    afterPaint(() => order.push("session_list"));
    cancel();
    tasks();
    expect(order).toEqual([]);

    paint();
    expect(order).toEqual([]);
    tasks();
    expect(order).toEqual(["bridge_status", "session_list"]);
  });
});
