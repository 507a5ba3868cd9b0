// Keeps the labels of ordered list items current ("1.", "2.", …) and turns a bullet list
// whose first item became ordered into an ordered list, as the editor's own list-order
// plugin does, but looking only at the top-level blocks a change touched: the editor's
// plugin walks the whole document on every key, which takes tens of milliseconds a key in
// a long note.
import type { Node, NodeType } from "@milkdown/kit/prose/model";
import { Plugin, PluginKey, type EditorState, type Transaction } from "@milkdown/kit/prose/state";

export interface ListTypes {
  bulletList: NodeType;
  orderedList: NodeType;
  listItem: NodeType;
}

/** The indices of the top-level blocks that the transactions changed, with a neighbour on each side. */
export function touchedBlocks(transactions: readonly Transaction[], doc: Node): Set<number> {
  const touched = new Set<number>();
  const last = doc.childCount - 1;
  if (last < 0) return touched;
  transactions.forEach((tr, t) => {
    tr.mapping.maps.forEach((map, s) => {
      // Through the rest of this transaction and every later one: a position in `doc`.
      const later = [tr.mapping.slice(s + 1), ...transactions.slice(t + 1).map((next) => next.mapping)];
      const toDoc = (pos: number, assoc: number) => later.reduce((p, m) => m.map(p, assoc), pos);
      map.forEach((_oldStart, _oldEnd, newStart, newEnd) => {
        const from = Math.min(Math.max(toDoc(newStart, -1), 0), doc.content.size);
        const to = Math.min(Math.max(toDoc(newEnd, 1), from), doc.content.size);
        const first = Math.max(doc.resolve(from).index(0) - 1, 0);
        const end = Math.min(doc.resolve(to).index(0) + 1, last);
        for (let i = first; i <= end; i++) touched.add(i);
      });
    });
  });
  return touched;
}

function label(index: number, order = 1): string {
  return `${index + order}.`;
}

/** Adds to `tr` the label and list-type fixes inside the top-level block at `offset`. */
function fixBlock(block: Node, offset: number, types: ListTypes, tr: Transaction): boolean {
  let changed = false;
  const visit = (node: Node, pos: number, parent: Node | null, index: number) => {
    if (node.type === types.bulletList) {
      const base = node.maybeChild(0);
      if (base?.type === types.listItem && base.attrs.listType === "ordered") {
        changed = true;
        tr.setNodeMarkup(pos, types.orderedList, { spread: true });
        node.forEach((child, childOffset, childIndex) => {
          if (child.type !== types.listItem || child.attrs.label === label(childIndex)) return;
          tr.setNodeMarkup(pos + 1 + childOffset, undefined, { ...child.attrs, label: label(childIndex) });
        });
      }
    } else if (node.type === types.listItem && parent?.type === types.orderedList) {
      const attrs = { ...node.attrs, listType: "ordered", label: label(index, parent.attrs.order ?? 1) };
      if (attrs.listType !== node.attrs.listType || attrs.label !== node.attrs.label) {
        tr.setNodeMarkup(pos, undefined, attrs);
        changed = true;
      }
    }
  };
  visit(block, offset, null, 0);
  block.descendants((node, pos, parent, index) => visit(node, offset + 1 + pos, parent, index));
  return changed;
}

/** The fixes the transactions call for, or null when there are none. */
export function fixListOrder(
  transactions: readonly Transaction[],
  state: EditorState,
  types: ListTypes,
): Transaction | null {
  // As the editor's plugin: not for its own fixes, nor for other plugins' transactions.
  if (transactions.some((tr) => tr.getMeta("addToHistory") === false || !tr.isGeneric)) return null;
  if (!transactions.some((tr) => tr.docChanged)) return null;
  const tr = state.tr;
  let changed = false;
  const { doc } = state;
  for (const index of [...touchedBlocks(transactions, doc)].sort((a, b) => a - b)) {
    if (fixBlock(doc.child(index), doc.resolve(0).posAtIndex(index, 0), types, tr)) changed = true;
  }
  return changed ? tr.setMeta("addToHistory", false) : null;
}

export function listOrderPlugin(types: () => ListTypes): Plugin {
  return new Plugin({
    key: new PluginKey("NOTE_LIST_ORDER"),
    appendTransaction: (transactions, _before, state) => fixListOrder(transactions, state, types()),
  });
}
