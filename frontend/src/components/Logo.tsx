import type { Theme } from "../lib/theme";

export function Logo({ theme, size = 20 }: { theme: Theme; size?: number }) {
  return (
    <img src={theme === "dark" ? "/logo-dark.svg" : "/logo.svg"} width={size} height={size} alt="" draggable={false} />
  );
}
