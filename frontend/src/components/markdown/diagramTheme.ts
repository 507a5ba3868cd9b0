// The theme diagrams are drawn in where it is not the window's: the print copy is light
// whatever the window shows.
import { createContext } from "react";
import type { Theme } from "../../lib/theme";

export const DiagramTheme = createContext<Theme | null>(null);
