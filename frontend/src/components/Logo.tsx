import type { Theme } from "../lib/theme";

// The same drawing as public/logo.svg and logo-dark.svg, in the page itself: an SVG file
// shown as an image makes the engine build a separate document (and load its XML parser)
// for a 20 px mark.
const COLORS: Record<Theme, { tile: string; mark: string }> = {
  light: { tile: "#0f6cbd", mark: "#fff" },
  dark: { tile: "#e8f1fb", mark: "#0f6cbd" },
};

export function Logo({ theme, size = 20 }: { theme: Theme; size?: number }) {
  const { tile, mark } = COLORS[theme];
  return (
    <svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" width={size} height={size} aria-hidden="true">
      <rect width="64" height="64" rx="14" fill={tile} />
      <path
        d="M16 20h32L20 44h28"
        fill="none"
        stroke={mark}
        strokeWidth="6"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}
