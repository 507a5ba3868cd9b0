// A component whose code is loaded on demand, and may be loaded ahead of its first render.
// React's `lazy` suspends the first render even when the import has already settled, and
// React then holds the content back behind the fallback for its throttle (300 ms): code
// loaded ahead would still cost that wait. Once loaded here, the component renders at once.
import { type ComponentType, lazy, type LazyExoticComponent } from "react";

// Any component, as React's own `lazy` takes it.
type AnyComponent = ComponentType<any>;

export interface Preloadable<T extends AnyComponent> {
  Component: LazyExoticComponent<T>;
  /** Loads the code (once); settles when it is in. */
  load: () => Promise<void>;
}

export function preloadable<T extends AnyComponent>(importer: () => Promise<{ default: T }>): Preloadable<T> {
  let loaded: { default: T } | null = null;
  let loading: Promise<{ default: T }> | null = null;
  const fetch = () => {
    loading ??= importer().then((module) => (loaded = module));
    // A failed load is tried again by the next call.
    loading.catch(() => (loading = null));
    return loading;
  };
  // A thenable that calls back at once: `lazy` takes the module in the same render.
  const settled = (module: { default: T }) => ({ then: (resolve: (m: { default: T }) => void) => resolve(module) });
  const Component = lazy(() => (loaded ? (settled(loaded) as unknown as Promise<{ default: T }>) : fetch()));
  return { Component, load: async () => void (await fetch()) };
}
