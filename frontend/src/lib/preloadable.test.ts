import { createElement, Suspense } from "react";
import { renderToString } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { preloadable } from "./preloadable";

const Shown = () => createElement("p", null, "shown");
// What the first render shows: the component, or the fallback (Suspense's markers and the
// server renderer's note on a suspended render dropped).
const render = (component: React.ComponentType) =>
  renderToString(createElement(Suspense, { fallback: "waiting" }, createElement(component)))
    .replace(/<!--.*?-->/g, "")
    .replace(/<template[^]*?<\/template>/g, "");

describe("preloadable", () => {
  it("renders at once, without its fallback, once its code was loaded ahead", async () => {
    const editor = preloadable(async () => ({ default: Shown }));
    await editor.load();
    expect(render(editor.Component)).toBe("<p>shown</p>");
  });

  it("shows the fallback while its code is not loaded", () => {
    const editor = preloadable(() => new Promise<{ default: typeof Shown }>(() => {}));
    expect(render(editor.Component)).toBe("waiting");
  });

  it("loads its code once, and again after a failed load", async () => {
    let calls = 0;
    const editor = preloadable(async () => {
      calls += 1;
      if (calls === 1) throw new Error("offline");
      return { default: Shown };
    });
    await expect(editor.load()).rejects.toThrow("offline");
    await editor.load();
    await editor.load();
    expect(calls).toBe(2);
    expect(render(editor.Component)).toBe("<p>shown</p>");
  });
});
