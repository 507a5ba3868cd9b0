import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// A page whose frames and tasks run when the test says so: with real timers the order of
// a nested task and the test's own wait depended on how busy the machine was.
let frames: (() => void)[] = [];
const paint = () => {
  const due = frames;
  frames = [];
  for (const run of due) run();
};
/** Runs every queued task, and the tasks they queue, in the order the page would. */
const tasks = () => vi.runAllTimers();

vi.stubGlobal("window", globalThis);
vi.stubGlobal("requestAnimationFrame", (run: () => void) => frames.push(run));
vi.stubGlobal("cancelAnimationFrame", () => {});

// Each case gets the module fresh: whether the page has painted is the module's state.
async function freshModule() {
  vi.resetModules();
  return import("./paint");
}

beforeEach(() => {
  frames = [];
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
});

afterEach(() => {
  vi.useRealTimers();
});

describe("parts built once the page has painted", () => {
  it("wait for the paint, then come after the requests the start-up queued for it", async () => {
    const { afterPaint, isInteractive, whenInteractive } = await freshModule();
    const order: string[] = [];
    const stop = whenInteractive(() => order.push("interactive"));
    whenInteractive(() => order.push("interactive, second part"));
    afterPaint(() => order.push("bridge_status"));
    afterPaint(() => order.push("session_list"));
    tasks();
    expect(isInteractive()).toBe(false);
    expect(order).toEqual([]);

    paint();
    tasks();
    expect(order).toEqual(["bridge_status", "session_list", "interactive", "interactive, second part"]);
    expect(isInteractive()).toBe(true);

    // Told once only, and a later paint changes nothing.
    stop();
    paint();
    tasks();
    expect(order).toHaveLength(4);
  });

  it("are built at once when the user acts before the paint, and only once", async () => {
    const { buildInteractiveNow, isInteractive, whenInteractive } = await freshModule();
    let told = 0;
    whenInteractive(() => told++);
    buildInteractiveNow();
    expect(isInteractive()).toBe(true);
    expect(told).toBe(1);
    paint();
    tasks();
    buildInteractiveNow();
    expect(told).toBe(1);
  });
});
