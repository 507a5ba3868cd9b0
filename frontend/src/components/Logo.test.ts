import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import lightFile from "../../public/logo.svg?raw";
import darkFile from "../../public/logo-dark.svg?raw";
import { Logo } from "./Logo";

// The page draws the logo itself (no image document); it must stay the drawing of the
// files the window and the build still ship.
function drawing(markup: string): string {
  return markup
    .replace(/ (width|height|aria-hidden)="[^"]*"(?=[^<]*><rect)/g, "")
    .replace(/><\/(rect|path)>/g, "/>")
    .trim();
}

describe("Logo", () => {
  it.each([
    ["light", "logo.svg", lightFile],
    ["dark", "logo-dark.svg", darkFile],
  ] as const)("in the %s theme is drawn in the page as %s draws it", (theme, _name, file) => {
    const markup = renderToStaticMarkup(createElement(Logo, { theme, size: 20 }));
    expect(markup.startsWith("<svg")).toBe(true);
    expect(markup).toContain('width="20" height="20"');
    expect(drawing(markup)).toBe(file.trim());
  });
});
