// The user guide against what it describes: the menu paths it names and the overview
// diagram's labels.
import { describe, expect, it } from "vitest";
import menus from "../../shell/AppMenus.tsx?raw";
import svg from "./architecture.svg?raw";
import usage from "./usage.md?raw";

describe("the user guide", () => {
  it("names only menu items that exist", () => {
    const tops = [...menus.matchAll(/<MenubarMenu label="([^"]+)">/g)].map((m) => m[1]);
    const items = [...menus.matchAll(/([^<>{}]+)<\/MenubarItem>/g)].map((m) => m[1].trim().replace(/…$/, ""));
    const paths = [...usage.matchAll(/“([^”→]+) → ([^”]+)”/g)].map((m) => [m[1], m[2]]);
    expect(paths.length).toBeGreaterThan(0);
    for (const [top, item] of paths) {
      expect(tops, `menu ${top}`).toContain(top);
      expect(items, `item ${top} → ${item}`).toContain(item);
    }
  });
});

// A cubic Bézier path "M x y C x1 y1 x2 y2 x y" sampled along its length.
function bezierPoints(d: string): [number, number][] {
  const n = d.match(/-?\d+(\.\d+)?/g)!.map(Number);
  const [x0, y0, x1, y1, x2, y2, x3, y3] = n;
  return Array.from({ length: 101 }, (_, i) => {
    const t = i / 100;
    const u = 1 - t;
    return [
      u * u * u * x0 + 3 * u * u * t * x1 + 3 * u * t * t * x2 + t * t * t * x3,
      u * u * u * y0 + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t * y3,
    ];
  });
}

describe("the overview diagram", () => {
  it("keeps the interface label off its arrow", () => {
    const label = /<text class="lab" x="(\d+)" y="(\d+)">自动化接口<\/text>/.exec(svg)!;
    const arrow = /<path class="l" d="(M460 135 C[^"]+)"\/>/.exec(svg)!;
    expect(label && arrow).toBeTruthy();
    // The label's box at 11 px: one em per character, from the ascent to below the
    // baseline; the arrow's stroke and head take 6 px either side of the line.
    const [x, y] = [Number(label[1]), Number(label[2])];
    const box = { left: x - 6, right: x + 5 * 11 + 6, top: y - 11 - 6, bottom: y + 3 + 6 };
    const hits = bezierPoints(arrow[1]).filter(([px, py]) => px >= box.left && px <= box.right && py >= box.top && py <= box.bottom);
    expect(hits).toEqual([]);
  });
});
