import { useEffect, useState, useSyncExternalStore } from "react";
import { isUnlocked } from "./debug";
import { onStoredChange, stored, type StorageKey, KEYS } from "./storage";
import { currentTheme, onSystemThemeChange, type Theme } from "./theme";

/** A stored value that follows every change of its key. */
export function useStored<T>(key: StorageKey, read: () => T): T {
  return useSyncExternalStore((notify) => onStoredChange(key, notify), read);
}

export function useDebugUnlocked(): boolean {
  return useStored(KEYS.debugKey, () => isUnlocked(stored.debugKey()));
}

/** The shown theme: storage (this and other documents) and, for "system", the OS. */
export function useTheme(): Theme {
  const [theme, setTheme] = useState<Theme>(currentTheme);
  useEffect(() => {
    const update = () => setTheme(currentTheme());
    const a = onStoredChange(KEYS.theme, update);
    const b = onSystemThemeChange(update);
    return () => {
      a();
      b();
    };
  }, []);
  return theme;
}

/** Whether the component that asked is still there when its reply arrives. */
export function useMounted(): { readonly current: boolean } {
  const [ref] = useState(() => ({ current: true }));
  useEffect(() => {
    ref.current = true;
    return () => {
      ref.current = false;
    };
  }, [ref]);
  return ref;
}
