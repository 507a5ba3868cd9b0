import { Plugin, PluginKey, type PluginView } from "@milkdown/kit/prose/state";
import type { EditorView } from "@milkdown/kit/prose/view";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { FrameQueue, makeViewsLate } from "./lateViews";

// Frames and tasks run by hand: a frame, then the task queued in it.
let frames: (() => void)[] = [];
let tasks: (() => void)[] = [];
const runFrame = () => {
  const due = frames;
  frames = [];
  due.forEach((f) => f());
  const queued = tasks;
  tasks = [];
  queued.forEach((t) => t());
};

beforeEach(() => {
  frames = [];
  tasks = [];
  vi.stubGlobal("requestAnimationFrame", (f: () => void) => frames.push(f));
  vi.stubGlobal("cancelAnimationFrame", () => {});
  vi.stubGlobal("window", { setTimeout: (f: () => void) => tasks.push(f), clearTimeout: () => {} });
});
afterEach(() => vi.unstubAllGlobals());

/** A plugin keyed `name` whose views log what is done to them. */
function logged(name: string, log: string[]): Plugin {
  return new Plugin({
    key: new PluginKey(name),
    view: (): PluginView => {
      log.push(`make ${name}`);
      return { update: () => void log.push(`update ${name}`), destroy: () => void log.push(`destroy ${name}`) };
    },
  });
}

const view = {} as EditorView;
const before = {} as Parameters<NonNullable<PluginView["update"]>>[1];

describe("makeViewsLate", () => {
  test("the features' views are made after the editor's, one per frame in their order; others at once", () => {
    const log: string[] = [];
    const plugins = ["CREPE_TOOLBAR_TOOLTIP", "MILKDOWN_VIEW_CLEAR", "CREPE_MENU_SLASH", "MILKDOWN_BLOCK"].map((n) => logged(n, log));
    makeViewsLate(plugins, new FrameQueue());
    const views = plugins.map((p) => p.spec.view!(view));
    expect(log).toEqual(["make MILKDOWN_VIEW_CLEAR"]);
    // Updates before a view is made are not its concern: it starts from the state then.
    views.forEach((v) => v.update?.(view, before));
    expect(log).toEqual(["make MILKDOWN_VIEW_CLEAR", "update MILKDOWN_VIEW_CLEAR"]);
    log.length = 0;
    runFrame();
    expect(log).toEqual(["make CREPE_TOOLBAR_TOOLTIP"]);
    runFrame();
    runFrame();
    expect(log).toEqual(["make CREPE_TOOLBAR_TOOLTIP", "make CREPE_MENU_SLASH", "make MILKDOWN_BLOCK"]);
    log.length = 0;
    views.forEach((v) => v.update?.(view, before));
    views.forEach((v) => v.destroy?.());
    expect(log).toEqual([
      "update CREPE_TOOLBAR_TOOLTIP",
      "update MILKDOWN_VIEW_CLEAR",
      "update CREPE_MENU_SLASH",
      "update MILKDOWN_BLOCK",
      ...["CREPE_TOOLBAR_TOOLTIP", "MILKDOWN_VIEW_CLEAR", "CREPE_MENU_SLASH", "MILKDOWN_BLOCK"].map((n) => `destroy ${n}`),
    ]);
  });

  test("a view destroyed before its turn, or an editor gone, never makes it", () => {
    const log: string[] = [];
    const plugins = ["LINK_PREVIEW_TOOLTIP", "LINK_EDIT_TOOLTIP", "INLINE_LATEX_TOOLTIP"].map((n) => logged(n, log));
    const queue = new FrameQueue();
    makeViewsLate(plugins, queue);
    const views = plugins.map((p) => p.spec.view!(view));
    views[1].destroy?.();
    runFrame();
    runFrame();
    expect(log).toEqual(["make LINK_PREVIEW_TOOLTIP"]);
    queue.stop();
    runFrame();
    runFrame();
    expect(log).toEqual(["make LINK_PREVIEW_TOOLTIP"]);
  });
});
