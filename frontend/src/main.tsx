import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { startAnalytics } from "./lib/analytics";
import { applyTheme, currentTheme } from "./lib/theme";
import { Shell } from "./shell/Shell";
import "./style.css";

startAnalytics();
// The stored theme before the first paint, so the window never flashes the other one.
applyTheme(currentTheme());
// Rendered before this task ends, so the first frame the window paints is the shell's.
const root = createRoot(document.getElementById("root") as HTMLElement);
flushSync(() => root.render(<Shell />));
