import { createRoot } from "react-dom/client";
import { startAnalytics } from "./lib/analytics";
import { applyTheme, currentTheme } from "./lib/theme";
import { Shell } from "./shell/Shell";
import "./style.css";

startAnalytics();
// The stored theme before the first paint, so the window never flashes the other one.
applyTheme(currentTheme());
createRoot(document.getElementById("root") as HTMLElement).render(<Shell />);
