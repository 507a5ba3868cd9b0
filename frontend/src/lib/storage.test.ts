import { describe, expect, it } from "vitest";
import { parseFlag, parseLayout, parseNoteMode, parseTheme, parseZoom, readText, writeText, KEYS } from "./storage";

describe("stored values", () => {
  it.each([
    ["1", true, true],
    ["0", true, false],
    [null, true, true],
    ["yes", true, true],
    ["", false, false],
    ["1", false, true],
  ] as const)("flag %j with default %j reads %j", (text, fallback, want) => {
    expect(parseFlag(text, fallback)).toBe(want);
  });

  it.each([
    [null, 1],
    ["", 1],
    ["abc", 1],
    ["1.26", 1.3],
    ["0.1", 0.6],
    ["9", 2.5],
    ["2.54", 2.5],
    ["-3", 0.6],
    ["0.64", 0.6],
    ["Infinity", 1],
  ] as const)("zoom %j reads %j", (text, want) => {
    expect(parseZoom(text)).toBe(want);
  });

  it("note mode and theme fall back for unknown values", () => {
    expect(["source", "preview", "live", "LIVE", null].map(parseNoteMode)).toEqual(["source", "preview", "live", "live", "live"]);
    expect(["dark", "system", "light", "Dark", "", null].map(parseTheme)).toEqual(["dark", "system", "light", "light", "light", "light"]);
  });

  it("a layout must be a map of percentages", () => {
    expect(parseLayout('{"sidebar":20,"main":80}')).toEqual({ sidebar: 20, main: 80 });
    for (const bad of [null, "", "{", "[1,2]", '{"a":"x"}', '{"a":120}', "null", "3"]) expect(parseLayout(bad)).toBeUndefined();
  });

  it("a refusing storage reads as missing and drops writes", () => {
    const refusing = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("quota");
      },
      removeItem: () => {},
    };
    expect(readText(KEYS.theme, refusing)).toBeNull();
    expect(() => writeText(KEYS.theme, "dark", refusing)).not.toThrow();
  });
});
