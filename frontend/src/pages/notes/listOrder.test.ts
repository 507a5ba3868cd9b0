import { Schema, type Node } from "@milkdown/kit/prose/model";
import { EditorState } from "@milkdown/kit/prose/state";
import { describe, expect, test } from "vitest";
import { listOrderPlugin } from "./listOrder";

const schema = new Schema({
  nodes: {
    doc: { content: "block+" },
    paragraph: { group: "block", content: "text*" },
    bullet_list: { group: "block", content: "list_item+", attrs: { spread: { default: false } } },
    ordered_list: { group: "block", content: "list_item+", attrs: { order: { default: 1 }, spread: { default: false } } },
    list_item: { content: "paragraph block*", attrs: { label: { default: "•" }, listType: { default: "bullet" } } },
    text: {},
  },
});
const types = { bulletList: schema.nodes.bullet_list, orderedList: schema.nodes.ordered_list, listItem: schema.nodes.list_item };

const p = (text: string) => schema.node("paragraph", null, text ? [schema.text(text)] : []);
const item = (text: string, label: string, listType = "ordered") => schema.node("list_item", { label, listType }, [p(text)]);
const ol = (...items: Node[]) => schema.node("ordered_list", null, items);

function stateOf(blocks: Node[]) {
  return EditorState.create({ doc: schema.node("doc", null, blocks), plugins: [listOrderPlugin(() => types)] });
}

const labels = (doc: Node) => {
  const out: string[] = [];
  doc.descendants((n) => void (n.type === schema.nodes.list_item && out.push(n.attrs.label)));
  return out;
};

// The position just inside the paragraph of the top-level block `index`.
const inside = (doc: Node, index: number) => doc.resolve(0).posAtIndex(index, 0) + 1;

describe("list order", () => {
  test("an item put in the middle of an ordered list renumbers the items after it", () => {
    const state = stateOf([p("前"), ol(item("a", "1."), item("b", "2."), item("c", "3.")), p("后")]);
    const at = inside(state.doc, 1) + state.doc.child(1).child(0).nodeSize; // between the first and second item
    const next = state.apply(state.tr.insert(at, item("新", "9."))).doc;
    expect(labels(next)).toEqual(["1.", "2.", "3.", "4."]);
  });

  test("a bullet list whose first item became ordered becomes an ordered list", () => {
    const bullets = schema.node("bullet_list", null, [item("a", "1."), item("b", "•", "bullet")]);
    const state = stateOf([p("前"), bullets]);
    const next = state.applyTransaction(state.tr.insertText("x", inside(state.doc, 1) + 1)).state.doc;
    expect(next.child(1).type.name).toBe("ordered_list");
    expect(labels(next)).toEqual(["1.", "2."]);
  });

  test("typing far from a list leaves it alone: only the touched blocks are looked at", () => {
    // The wrong labels of the first list stay until a change reaches it.
    const far = [ol(item("a", "7."), item("b", "7.")), ...Array.from({ length: 20 }, (_, i) => p(`段 ${i}`))];
    const state = stateOf(far);
    const typed = state.apply(state.tr.insertText("x", inside(state.doc, 15)));
    expect(labels(typed.doc)).toEqual(["7.", "7."]);
    const near = typed.apply(typed.tr.insertText("y", 3)); // in the list's first item
    expect(labels(near.doc)).toEqual(["1.", "2."]);
  });
});
