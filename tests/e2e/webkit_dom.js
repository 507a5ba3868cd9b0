// The in-page half of the WebKitGTK page (webkit_page.mjs): bundled with
// dom-accessibility-api and run in the page through WebDriver's script call. It finds
// the elements a locator's steps name, with Playwright's matching rules, and tells what
// the actionability checks need; the input itself is WebDriver's.
import { computeAccessibleName, getRole, isInaccessible } from "dom-accessibility-api";

const errors = [];
addEventListener("error", (e) => errors.push(String(e.error ?? e.message)));
addEventListener("unhandledrejection", (e) => errors.push(String(e.reason)));

const normalize = (text) => text.replace(/\u200b/g, "").trim().replace(/\s+/g, " ");

// A string matches as a case-insensitive substring, or the whole text when exact; a
// pattern ({ source, flags }) is tested as it stands.
function matcher(want, exact) {
  if (typeof want === "object") {
    const re = new RegExp(want.source, want.flags);
    return (text) => {
      re.lastIndex = 0;
      return re.test(normalize(text));
    };
  }
  const wanted = normalize(want);
  if (exact) return (text) => normalize(text) === wanted;
  const lower = wanted.toLowerCase();
  return (text) => normalize(text).toLowerCase().includes(lower);
}

const SKIPPED = new Set(["SCRIPT", "NOSCRIPT", "STYLE", "HEAD"]);

function elementText(el) {
  if (SKIPPED.has(el.nodeName)) return "";
  if (el instanceof HTMLInputElement && (el.type === "button" || el.type === "submit")) return el.value;
  let text = "";
  for (const child of el.childNodes) {
    if (child.nodeType === Node.TEXT_NODE) text += child.nodeValue;
    else if (child.nodeType === Node.ELEMENT_NODE) text += elementText(child);
  }
  return text;
}

// Text matching keeps the innermost elements: a parent whose child matches as well is left out.
function byText(roots, want, exact) {
  const matches = matcher(want, exact);
  const found = [];
  for (const root of roots) {
    for (const el of root.querySelectorAll("*")) {
      if (SKIPPED.has(el.nodeName) || !matches(elementText(el))) continue;
      if ([...el.children].some((child) => matches(elementText(child)))) continue;
      found.push(el);
    }
  }
  return found;
}

function byRole(roots, { role, name, exact }) {
  const matches = name === undefined ? null : matcher(name, exact);
  const found = [];
  for (const root of roots) {
    for (const el of root.querySelectorAll("*")) {
      if (getRole(el) !== role || isInaccessible(el)) continue;
      if (matches && !matches(computeAccessibleName(el))) continue;
      found.push(el);
    }
  }
  return found;
}

const all = (roots, css) => roots.flatMap((root) => [...root.querySelectorAll(css)]);

// Elements in document order, each once.
function unique(elements) {
  const seen = new Set(elements);
  return [...seen].sort((a, b) => (a === b ? 0 : a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
}

export function resolve(steps, roots = [document]) {
  let current = roots;
  for (const step of steps) {
    switch (step.kind) {
      case "css": current = unique(all(current, step.css)); break;
      case "testid": current = unique(all(current, `[data-testid=${JSON.stringify(step.id)}]`)); break;
      case "text": current = unique(byText(current, step.text, step.exact)); break;
      case "role": current = unique(byRole(current, step)); break;
      case "hasText": {
        const matches = matcher(step.text, false);
        current = current.filter((el) => matches(elementText(el)));
        break;
      }
      case "nth": {
        const el = current.at(step.index);
        current = el ? [el] : [];
        break;
      }
      case "and": {
        const other = new Set(resolve(step.steps));
        current = current.filter((el) => other.has(el));
        break;
      }
      default: throw new Error(`unknown locator step ${step.kind}`);
    }
  }
  return current;
}

function describe(el) {
  const id = el.id ? `#${el.id}` : "";
  const testid = el.dataset?.testid ? `[data-testid=${el.dataset.testid}]` : "";
  return `<${el.localName}${id}${testid}> "${normalize(el.textContent ?? "").slice(0, 40)}"`;
}

/** The one element the steps name; null when there is none; throws when there are several. */
export function one(steps, what) {
  const found = resolve(steps);
  if (found.length > 1) {
    throw new Error(`strict mode violation: ${what} resolved to ${found.length} elements: ${found.slice(0, 4).map(describe).join(", ")}`);
  }
  return found[0] ?? null;
}

export function isVisible(el) {
  if (el.checkVisibility && !el.checkVisibility()) return false;
  const style = getComputedStyle(el);
  if (style.display === "contents") return [...el.children].some(isVisible);
  if (style.visibility !== "visible") return false;
  const rect = el.getBoundingClientRect();
  return rect.width > 0 && rect.height > 0;
}

export const isDisabled = (el) => el.matches(":disabled") || el.closest('[aria-disabled="true"]') !== null;

const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
const sameRect = (a, b) => a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;

/**
 * Where a pointer action on the element goes: the centre of its part in the viewport,
 * once it is visible, enabled (when asked), scrolled into view, still for two frames
 * and not covered by another element. Otherwise { wait: why } to try again.
 */
export async function actionPoint(steps, what, { force = false, enabled = false } = {}) {
  const el = one(steps, what);
  if (!el) return { wait: "no element" };
  if (!force && !isVisible(el)) return { wait: `not visible: ${describe(el)}` };
  if (!force && enabled && isDisabled(el)) return { wait: `disabled: ${describe(el)}` };
  let rect = el.getBoundingClientRect();
  if (rect.top < 0 || rect.left < 0 || rect.bottom > innerHeight || rect.right > innerWidth) {
    el.scrollIntoView({ block: "center", inline: "center", behavior: "instant" });
  }
  rect = el.getBoundingClientRect();
  await frame();
  await frame();
  const later = el.getBoundingClientRect();
  if (!force && !sameRect(rect, later)) return { wait: `not stable: ${describe(el)}` };
  const left = Math.max(later.left, 0);
  const right = Math.min(later.right, innerWidth);
  const top = Math.max(later.top, 0);
  const bottom = Math.min(later.bottom, innerHeight);
  if (right <= left || bottom <= top) return { wait: `outside the viewport: ${describe(el)}` };
  const x = Math.floor((left + right) / 2);
  const y = Math.floor((top + bottom) / 2);
  if (!force) {
    const hit = document.elementFromPoint(x, y);
    if (!hit || !(hit === el || el.contains(hit))) return { wait: `${describe(el)} is covered by ${hit ? describe(hit) : "nothing"}` };
  }
  return { x, y };
}

/**
 * The element's innerText as Chromium gives it: WebKit keeps the line breaks a trailing
 * block (a paragraph's margin) asks for, where the HTML standard drops them at the end.
 */
export const innerText = (el) => el.innerText.replace(/\n+$/, "");

/** Errors the page threw since the last call. */
export const takeErrors = () => errors.splice(0);

export const text = { elementText, normalize };
