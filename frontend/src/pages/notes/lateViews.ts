// The editor's feature views (the link tooltips, the block handle, the slash menu, the
// selection toolbar, the formula tooltip) are each a small app of their own; making them
// all with the editor's view held the page for 30-140 ms even for an empty note. They
// only matter once the user points, selects or types, so the editor is shown first and
// each of them is made afterwards in a task of its own, one per frame. A view made late
// starts from the editor's state as it is then, as it does when the editor is made.
import type { EditorState, Plugin, PluginView } from "@milkdown/kit/prose/state";
import type { EditorView } from "@milkdown/kit/prose/view";
import { afterPaint } from "../../lib/paint";

/** The plugins whose views are made late, by their key's name (ProseMirror adds `$` and a count). */
export const LATE_VIEWS = /^(?:LINK_PREVIEW_TOOLTIP|LINK_EDIT_TOOLTIP|MILKDOWN_BLOCK|CREPE_MENU_SLASH|CREPE_TOOLBAR_TOOLTIP|INLINE_LATEX_TOOLTIP)\$/;

type MakeView = (view: EditorView) => PluginView;

/** Runs queued jobs one per task, each after a frame is drawn, in the order queued. */
export class FrameQueue {
  private readonly jobs: (() => void)[] = [];
  private cancel = () => {};
  private stopped = false;

  add(job: () => void): void {
    if (this.stopped) return;
    this.jobs.push(job);
    if (this.jobs.length === 1) this.next();
  }

  stop(): void {
    this.stopped = true;
    this.jobs.length = 0;
    this.cancel();
  }

  private next(): void {
    this.cancel = afterPaint(() => {
      this.jobs.shift()?.();
      if (this.jobs.length) this.next();
    });
  }
}

/** A plugin view that is made by `make` once `queue` comes to it, and stands in for it until then. */
class LateView implements PluginView {
  private made: PluginView | null = null;
  private gone = false;

  constructor(view: EditorView, make: MakeView, queue: FrameQueue) {
    queue.add(() => {
      if (!this.gone) this.made = make(view);
    });
  }

  update(view: EditorView, before: EditorState): void {
    this.made?.update?.(view, before);
  }

  destroy(): void {
    this.gone = true;
    this.made?.destroy?.();
  }
}

/**
 * Has the views of `plugins` named by LATE_VIEWS made late through `queue`. Call it before
 * the editor's view is made: the plugins are the editor's own, made for it alone.
 */
export function makeViewsLate(plugins: readonly Plugin[], queue: FrameQueue): void {
  for (const plugin of plugins) {
    const make = plugin.spec.view;
    const name = (plugin as unknown as { key: string }).key;
    if (!make || !LATE_VIEWS.test(name)) continue;
    plugin.spec.view = (view) => new LateView(view, make, queue);
  }
}
