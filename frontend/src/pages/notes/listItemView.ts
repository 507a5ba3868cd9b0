// The live editor's list items, drawn by plain DOM. The editor's own item view mounts a
// component app per item, which makes opening a note with thousands of items take seconds.
// A bullet or numbered item is the list element alone, its marker drawn by the style sheet:
// each element in the editable makes every caret move cost more in the engine's own editing
// (it walks the whole editable each time), and a long note has thousands of items. A task
// item keeps the theme's form (a marker box beside the item's content) for its checkbox.
import type { Node } from "@milkdown/kit/prose/model";
import type { EditorView, NodeView } from "@milkdown/kit/prose/view";

function labelClass(node: Node): string {
  const { checked, listType } = node.attrs;
  if (checked == null) return listType === "bullet" ? "bullet" : "ordered";
  return checked ? "checked" : "unchecked";
}

export function listItemView(initial: Node, view: EditorView, getPos: () => number | undefined): NodeView {
  return initial.attrs.checked == null ? plainItemView(initial) : taskItemView(initial, view, getPos);
}

function plainItemView(initial: Node): NodeView {
  const dom = document.createElement("li");
  let node = initial;
  const draw = () => {
    dom.className = `list-item-plain ${labelClass(node)}`;
    if (node.attrs.listType === "bullet") delete dom.dataset.label;
    else dom.dataset.label = String(node.attrs.label);
  };
  draw();
  return {
    dom,
    contentDOM: dom,
    update: (next) => {
      // A task item has a box of its own: the editor draws it anew.
      if (next.type !== node.type || next.attrs.checked != null) return false;
      const redraw = !next.sameMarkup(node);
      node = next;
      if (redraw) draw();
      return true;
    },
    // Nothing of the document is in the item's own attributes.
    ignoreMutation: (m) => m.type === "attributes" && m.target === dom,
  };
}

function taskItemView(initial: Node, view: EditorView, getPos: () => number | undefined): NodeView {
  const dom = document.createElement("div");
  dom.className = "milkdown-list-item-block";
  const item = document.createElement("li");
  item.className = "list-item";
  const marker = document.createElement("div");
  marker.className = "label-wrapper";
  marker.contentEditable = "false";
  const label = document.createElement("span");
  const children = document.createElement("div");
  children.className = "children";
  const contentDOM = document.createElement("div");
  contentDOM.className = "content-dom";
  contentDOM.dataset.contentDom = "true";
  children.append(contentDOM);
  marker.append(label);
  item.append(marker, children);
  dom.append(item);

  const box = document.createElement("input");
  box.type = "checkbox";
  box.tabIndex = -1;
  box.setAttribute("aria-label", "完成");
  label.append(box);

  let node = initial;
  const draw = () => {
    label.className = `milkdown-icon label ${labelClass(node)}${view.editable ? "" : " readonly"}`;
    box.checked = Boolean(node.attrs.checked);
    box.disabled = !view.editable;
  };
  draw();

  // Toggled on the press, as the editor's own view does: the caret stays where it was.
  marker.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    e.stopPropagation();
    const pos = getPos();
    if (!view.editable || pos === undefined) return;
    if (!view.hasFocus()) view.focus();
    view.dispatch(view.state.tr.setNodeAttribute(pos, "checked", !node.attrs.checked));
  });
  // The box shows the item's state, not its own click.
  marker.addEventListener("click", (e) => e.preventDefault());

  return {
    dom,
    contentDOM,
    update: (next) => {
      if (next.type !== node.type || next.attrs.checked == null) return false;
      const redraw = !next.sameMarkup(node);
      node = next;
      if (redraw) draw();
      return true;
    },
    stopEvent: (e) => marker.contains(e.target as globalThis.Node),
    ignoreMutation: (m) => {
      if ((m.type as string) === "selection") return false;
      if (m.target === contentDOM && m.type === "attributes") return true;
      return !contentDOM.contains(m.target);
    },
    selectNode: () => {
      dom.classList.add("selected");
      item.classList.add("ProseMirror-selectednode");
    },
    deselectNode: () => {
      dom.classList.remove("selected");
      item.classList.remove("ProseMirror-selectednode");
    },
  };
}
