import { describe, expect, it } from "vitest";
import { isUnlocked } from "./debug";
import { fileName, formatDate, formatMegabytes, joinDetails, newUuid, percentage } from "./format";
import { isCancelled, rejectionText } from "./rejection";
import { resolveTheme } from "./theme";
import { isDownloading, isReady, releaseLine } from "./update";

describe("display forms", () => {
  it("shows a rejection's text", () => {
    expect(rejectionText("无法读取")).toBe("无法读取");
    expect(rejectionText({ code: "internal", message: "dialog failed" })).toBe("dialog failed");
    expect(rejectionText({ code: "x" })).toBe("[object Object]");
    expect(rejectionText(null)).toBe("null");
    expect(rejectionText(42)).toBe("42");
  });

  it("only a cancelled code is a dismissal", () => {
    expect(isCancelled({ code: "cancelled", message: "x" })).toBe(true);
    expect(isCancelled("cancelled")).toBe(false);
    expect(isCancelled({ code: "internal" })).toBe(false);
    expect(isCancelled(null)).toBe(false);
  });

  it("dates in the zh-CN locale, a dash for nothing", () => {
    expect(formatDate("2026-03-05T10:00:00Z")).toBe(new Date("2026-03-05T10:00:00Z").toLocaleDateString("zh-CN"));
    expect(formatDate("2026-03-05T10:00:00Z")).toMatch(/^2026\/3\/[45]$/);
    expect(formatDate("")).toBe("—");
    expect(formatDate("soon")).toBe("—");
  });

  it("file names after either separator", () => {
    expect(fileName("C:\\models\\box.prt")).toBe("box.prt");
    expect(fileName("/home/a/enclosure.asm")).toBe("enclosure.asm");
    expect(fileName("mixed/a\\b.prt")).toBe("b.prt");
    expect(fileName("plain")).toBe("plain");
  });

  it("sizes, percentages and joined details", () => {
    expect(formatMegabytes(0)).toBe("—");
    expect(formatMegabytes(52428800)).toBe("50\u00a0MB");
    expect(formatMegabytes(1572864)).toBe("2\u00a0MB");
    expect(percentage(999, 1000)).toBe(99);
    expect(percentage(5, 0)).toBe(0);
    expect(joinDetails("2025.1", "", undefined, "Project 1")).toBe("2025.1 · Project 1");
  });

  it("makes version-4 UUIDs", () => {
    const a = newUuid();
    expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(newUuid()).not.toBe(a);
  });

  it("theme choice resolves against the system", () => {
    expect(resolveTheme("system", true)).toBe("dark");
    expect(resolveTheme("system", false)).toBe("light");
    expect(resolveTheme("dark", false)).toBe("dark");
    expect(resolveTheme("light", true)).toBe("light");
  });

  it("unlocks only with the exact trimmed passcode", () => {
    expect(isUnlocked(" 8693 ", "8693")).toBe(true);
    expect(isUnlocked("869", "8693")).toBe(false);
    expect(isUnlocked("", "")).toBe(false);
    expect(isUnlocked("abcd", "abcd")).toBe(false);
  });

  it("download states", () => {
    expect(isDownloading({ downloaded: 1, total: 10, done: false, error: null })).toBe(true);
    expect(isDownloading({ downloaded: 0, total: 0, done: false, error: null })).toBe(false);
    expect(isDownloading({ downloaded: 1, total: 10, done: false, error: "x" })).toBe(false);
    expect(isReady({ downloaded: 10, total: 10, done: true, error: null })).toBe(true);
    expect(isReady({ downloaded: 10, total: 10, done: true, error: "size" })).toBe(false);
    expect(isReady(null)).toBe(false);
  });

  it("release line", () => {
    const line = releaseLine({
      currentVersion: "0.9.4", latestVersion: "1.0.0", updateAvailable: true, upgradeRequired: false,
      publishedAt: "", filename: "Zephlor-1.0.0-setup.exe", size: 0,
    });
    expect(line).toBe("当前版本：0.9.4 · 发布于 — · Zephlor-1.0.0-setup.exe（—）");
  });
});
