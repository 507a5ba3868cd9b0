// The editor's list item view puts back, in the next animation frame, the selection it
// saw when it was created (a new item made by Enter or by typing "- "). Keys typed
// before that frame (a fast typist, or keys queued while the page was busy) have moved
// the caret on by then, so putting it back sent the following characters to the start
// of the item: "second item" became "cond itemse". This plugin refuses that late
// selection once the document or the selection has changed since the item was created.
import type { Node } from "@milkdown/kit/prose/model";
import { Plugin, type EditorState, type Selection } from "@milkdown/kit/prose/state";
import type { EditorView } from "@milkdown/kit/prose/view";

interface Created {
  doc: Node;
  selection: Selection;
}

/** The list item DOM nodes around the selection's head. */
function listItemsAtHead(view: EditorView): globalThis.Node[] {
  const { $head } = view.state.selection;
  const found: globalThis.Node[] = [];
  for (let depth = $head.depth; depth > 0; depth--) {
    if ($head.node(depth).type.name !== "list_item") continue;
    const dom = view.nodeDOM($head.before(depth));
    if (dom) found.push(dom);
  }
  return found;
}

export function staleListSelectionGuard(): Plugin {
  // The states in which a list item around the caret was created this frame.
  let pending: Created[] = [];
  let frame = 0;
  const seen = new WeakSet<globalThis.Node>();
  const isStale = (tr: { selection: Selection }, state: EditorState) =>
    pending.some(
      (c) => tr.selection.eq(c.selection) && (state.doc !== c.doc || !state.selection.eq(c.selection)),
    );
  return new Plugin({
    filterTransaction: (tr, state) =>
      pending.length === 0 || tr.docChanged || tr.storedMarksSet || !tr.selectionSet || !isStale(tr, state),
    view: () => ({
      update: (view) => {
        const created = listItemsAtHead(view).filter((dom) => !seen.has(dom));
        if (created.length === 0) return;
        for (const dom of created) seen.add(dom);
        pending.push({ doc: view.state.doc, selection: view.state.selection });
        // Registered after the item view's own frame callback, so it runs after it.
        if (!frame) {
          frame = requestAnimationFrame(() => {
            frame = 0;
            pending = [];
          });
        }
      },
      destroy: () => {
        if (frame) cancelAnimationFrame(frame);
      },
    }),
  });
}
