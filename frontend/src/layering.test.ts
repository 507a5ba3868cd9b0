// The front end's floors: pages → chat/shell → components → lib. A shared floor takes
// nothing from the floors above it, and no module reaches itself through its imports
// (type-only and lazy imports included: they tie the modules together just the same).
import { describe, expect, test } from "vitest";

// Every module's text, keyed "./chat/types.ts" and so on.
const SOURCES: Record<string, string> = import.meta.glob(["./**/*.{ts,tsx}", "!./**/*.test.ts", "!./**/*.d.ts"], {
  query: "?raw",
  import: "default",
  eager: true,
});

const SPECIFIER = /(?:\bfrom\s*|\bimport\s*\(\s*|^\s*import\s+)["']([^"']+)["']/gm;

/** The relative imports of `text`, written as in the source. */
function importsOf(text: string): string[] {
  return [...text.matchAll(SPECIFIER)].map((m) => m[1]).filter((s) => s.startsWith("."));
}

/** `specifier` as written in `from`, as a key of SOURCES (null: a style sheet or an asset). */
function resolveImport(from: string, specifier: string): string | null {
  const parts = from.split("/").slice(0, -1);
  for (const part of specifier.split("/")) {
    if (part === "..") parts.pop();
    else if (part !== ".") parts.push(part);
  }
  const base = parts.join("/");
  const found = [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`].find((c) => c in SOURCES);
  return found ?? null;
}

function importGraph(): Map<string, string[]> {
  return new Map(
    Object.entries(SOURCES).map(([file, text]) => [
      file,
      importsOf(text)
        .map((s) => resolveImport(file, s))
        .filter((f): f is string => f !== null),
    ]),
  );
}

const name = (file: string) => file.slice(2);
const floor = (file: string) => name(file).split("/")[0];

/** Every import cycle, each once, as the files along it. */
function cycles(graph: Map<string, string[]>): string[][] {
  const found: string[][] = [];
  const state = new Map<string, "open" | "done">();
  const path: string[] = [];
  const visit = (file: string) => {
    state.set(file, "open");
    path.push(file);
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === "open") found.push(path.slice(path.indexOf(next)));
      else if (!state.has(next)) visit(next);
    }
    path.pop();
    state.set(file, "done");
  };
  for (const file of graph.keys()) if (!state.has(file)) visit(file);
  return found;
}

describe("import rules", () => {
  const graph = importGraph();

  test("the graph is read (imports of every kind are found)", () => {
    expect(importsOf(`import a from "./a";\nimport type { B } from "../b";\nexport { c } from "./c";\nconst d = lazy(() => import("./d"));\nimport "./e.css";\nimport x from "react";`)).toEqual(["./a", "../b", "./c", "./d", "./e.css"]);
    expect(cycles(new Map([["a", ["b"]], ["b", ["c"]], ["c", ["a"]], ["d", ["a"]]]))).toEqual([["a", "b", "c"]]);
    expect(graph.size).toBeGreaterThan(50);
  });

  test.each([
    ["components", ["chat", "shell", "pages"]],
    ["lib", ["components", "chat", "shell", "pages"]],
    ["chat", ["pages"]],
  ])("%s imports nothing from %j", (from, above) => {
    const climbing = [...graph]
      .filter(([file]) => floor(file) === from)
      .flatMap(([file, targets]) => targets.filter((t) => above.includes(floor(t))).map((t) => `${name(file)} → ${name(t)}`));
    expect(climbing).toEqual([]);
  });

  test("no import cycles", () => {
    expect(cycles(graph).map((c) => c.map(name).join(" → "))).toEqual([]);
  });
});
