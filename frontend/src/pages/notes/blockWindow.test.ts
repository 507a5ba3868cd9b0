import { describe, expect, it } from "vitest";
import { CARET_BLOCKS, chooseRange, MIN_BLOCKS, MIN_RUN, rangeCss, VIEW_MARGINS } from "./blockWindow";

// Blocks of 20 px; a view of 500 px.
const slots = (count: number) => new Array<number>(count).fill(20);
const VIEW = 500;

describe("chooseRange", () => {
  it.each([
    { name: "a short note is laid out whole", count: MIN_BLOCKS - 1, top: 10_000, caret: 100, want: { upper: 0, lower: 0 } },
    {
      name: "at the start: the blocks below the view's margin are left out",
      count: 1000,
      top: 0,
      caret: 0,
      want: { upper: 0, lower: 1000 - 2 - (((VIEW_MARGINS + 1) * VIEW) / 20 - 1) },
    },
    {
      name: "in the middle: both sides, the caret in the view",
      count: 1000,
      top: 10_000,
      caret: 512,
      want: { upper: (10_000 - VIEW_MARGINS * VIEW) / 20 - 1, lower: 1000 - 2 - ((10_000 + (VIEW_MARGINS + 1) * VIEW) / 20 - 1) },
    },
    {
      name: "at the end: the last block's run is laid out",
      count: 1000,
      top: 20_000 - VIEW,
      caret: 999,
      want: { upper: (20_000 - VIEW - VIEW_MARGINS * VIEW) / 20 - 1, lower: 0 },
    },
    {
      name: "the caret away from the view: everything between them is laid out",
      count: 1000,
      top: 10_000,
      caret: 200,
      want: { upper: 200 - CARET_BLOCKS - 1, lower: 1000 - 2 - ((10_000 + (VIEW_MARGINS + 1) * VIEW) / 20 - 1) },
    },
    {
      name: "a run shorter than the least worth leaving out is laid out",
      count: 1000,
      top: VIEW_MARGINS * VIEW + (MIN_RUN - 1) * 20,
      caret: 60,
      want: { upper: 0, lower: 1000 - 2 - ((VIEW_MARGINS * VIEW + (MIN_RUN - 1) * 20 + (VIEW_MARGINS + 1) * VIEW) / 20 - 1) },
    },
  ])("$name", ({ count, top, caret, want }) => {
    expect(chooseRange(slots(count), top, VIEW, { from: caret, to: caret })).toEqual(want);
  });

  it("keeps a selection laid out whole, wherever the view", () => {
    const range = chooseRange(slots(2000), 0, VIEW, { from: 800, to: 1500 });
    expect(range.upper).toBe(0);
    expect(2000 - 1 - range.lower).toBeGreaterThan(1500 + CARET_BLOCKS);
    const below = chooseRange(slots(2000), 30_000, VIEW, { from: 300, to: 1200 });
    expect(below.upper).toBe(300 - CARET_BLOCKS - 1);
  });
});

describe("rangeCss", () => {
  it("counts both runs from the start, and gives each run's height to the block after it", () => {
    const css = rangeCss("7", 100, { upper: 30, lower: 40 }, { upper: 600, lower: 800 });
    expect(css.split("\n")).toEqual([
      '[data-block-window="7"] .ProseMirror > :nth-child(n+2):nth-child(-n+31) { display: none !important; }',
      '[data-block-window="7"] .ProseMirror > :nth-child(32) { margin-top: 600px !important; }',
      '[data-block-window="7"] .ProseMirror > :nth-child(n+60):nth-child(-n+99) { display: none !important; }',
      '[data-block-window="7"] .ProseMirror > :nth-child(100) { margin-top: 800px !important; }',
    ]);
  });

  it("is empty when nothing is left out", () => {
    expect(rangeCss("1", 100, { upper: 0, lower: 0 }, { upper: 0, lower: 0 })).toBe("");
  });
});
