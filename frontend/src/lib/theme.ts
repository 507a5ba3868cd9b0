// The colour theme: read from storage, "system" following the operating system, applied
// to the document root as a class and as its colour scheme, with colour transitions
// suppressed while the switch happens.
import { stored, type ThemeChoice } from "./storage";

export type Theme = "light" | "dark";

export function resolveTheme(choice: ThemeChoice, systemDark: boolean): Theme {
  if (choice === "system") return systemDark ? "dark" : "light";
  return choice;
}

const DARK_QUERY = "(prefers-color-scheme: dark)";

export function systemPrefersDark(): boolean {
  return typeof matchMedia === "function" && matchMedia(DARK_QUERY).matches;
}

export function onSystemThemeChange(handler: () => void): () => void {
  if (typeof matchMedia !== "function") return () => {};
  const query = matchMedia(DARK_QUERY);
  query.addEventListener("change", handler);
  return () => query.removeEventListener("change", handler);
}

export function currentTheme(): Theme {
  return resolveTheme(stored.theme(), systemPrefersDark());
}

export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  if (root.dataset.theme === theme) return;
  const freeze = document.createElement("style");
  freeze.textContent = "*,*::before,*::after{transition:none!important}";
  document.head.appendChild(freeze);
  root.classList.toggle("dark", theme === "dark");
  root.classList.toggle("light", theme === "light");
  root.style.colorScheme = theme;
  root.dataset.theme = theme;
  // Let the new colours be computed before transitions come back.
  void getComputedStyle(root).color;
  requestAnimationFrame(() => requestAnimationFrame(() => freeze.remove()));
}
