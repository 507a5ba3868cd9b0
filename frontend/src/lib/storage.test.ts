import { describe, expect, it } from "vitest";
import { parseFlag, parseSidebarWidth, sidebarLayoutText, parseNoteMode, parseTheme, parseZoom, readText, writeText, KEYS } from "./storage";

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

  it("the sidebar keeps its width in pixels whatever the window's width", () => {
    for (const windowWidth of [800, 1440, 2560]) {
      expect(parseSidebarWidth(sidebarLayoutText(240), windowWidth)).toBe(240);
      expect(parseSidebarWidth(sidebarLayoutText(0), windowWidth)).toBe(0);
    }
    expect(sidebarLayoutText(301.6)).toBe('{"sidebar":"302px"}');
  });

  it("an older layout in percent is taken at the window's width", () => {
    expect(parseSidebarWidth('{"sidebar":20,"main":80}', 1200)).toBe(240);
    expect(parseSidebarWidth('{"sidebar":0,"main":100}', 1200)).toBe(0);
  });

  it("anything else is no stored width", () => {
    const bad = [null, "", "{", "[1,2]", "null", "3", '{"main":80}', '{"sidebar":120}', '{"sidebar":-1}', '{"sidebar":"240"}', '{"sidebar":"20%"}', '{"sidebar":true}'];
    for (const text of bad) expect(parseSidebarWidth(text, 1200)).toBeUndefined();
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
