// The live editor's list items, drawn by plain DOM in the form the editor's theme styles
// (a marker box beside the item's content). The editor's own item view mounts a component
// app per item, which makes opening a note with thousands of items take seconds.
// A bullet is drawn by the style sheet, an ordered item shows its number, and a task item
// a checkbox that toggles it.
import type { Node } from "@milkdown/kit/prose/model";
import type { EditorView, NodeView } from "@milkdown/kit/prose/view";

function labelClass(node: Node): string {
  const { checked, listType } = node.attrs;
  if (checked == null) return listType === "bullet" ? "bullet" : "ordered";
  return checked ? "checked" : "unchecked";
}

export function listItemView(initial: Node, view: EditorView, getPos: () => number | undefined): NodeView {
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

  let node = initial;
  let box: HTMLInputElement | null = null;
  const draw = () => {
    const kind = labelClass(node);
    label.className = `milkdown-icon label ${kind}${view.editable ? "" : " readonly"}`;
    if (kind === "checked" || kind === "unchecked") {
      if (!box) {
        box = document.createElement("input");
        box.type = "checkbox";
        box.tabIndex = -1;
        box.setAttribute("aria-label", "完成");
        label.replaceChildren(box);
      }
      box.checked = kind === "checked";
      box.disabled = !view.editable;
    } else {
      box = null;
      label.textContent = kind === "ordered" ? String(node.attrs.label) : "";
    }
  };
  draw();

  // Toggled on the press, as the editor's own view does: the caret stays where it was.
  marker.addEventListener("pointerdown", (e) => {
    if (node.attrs.checked == null) return;
    e.preventDefault();
    e.stopPropagation();
    const pos = getPos();
    if (!view.editable || pos === undefined) return;
    if (!view.hasFocus()) view.focus();
    view.dispatch(view.state.tr.setNodeAttribute(pos, "checked", !node.attrs.checked));
  });
  // The box shows the item's state, not its own click.
  marker.addEventListener("click", (e) => {
    if (node.attrs.checked != null) e.preventDefault();
  });

  return {
    dom,
    contentDOM,
    update: (next) => {
      if (next.type !== node.type) return false;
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
