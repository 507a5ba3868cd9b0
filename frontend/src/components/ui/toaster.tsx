// Toasts. The toast library (its component and style sheet) loads with the first toast,
// keeping it out of the first bundle and out of a window that never shows one; the toast
// is kept by the library and shown as soon as the toaster is in.
import { lazy, Suspense, useSyncExternalStore, type ReactNode } from "react";
import type { ExternalToast } from "sonner";
import { rejectionText } from "../../lib/rejection";
import type { Theme } from "../../lib/theme";

type Library = typeof import("sonner");
type ToastId = string | number;

let library: Promise<Library> | null = null;
const toasterWaiting = new Set<() => void>();

function loadLibrary(): Promise<Library> {
  if (!library) {
    library = import("sonner");
    for (const show of toasterWaiting) show();
  }
  return library;
}

const whenLoading = (show: () => void) => {
  toasterWaiting.add(show);
  return () => toasterWaiting.delete(show);
};

const SonnerToaster = lazy(() => loadLibrary().then((m) => ({ default: m.Toaster })));

/** Toasts at the bottom right, 40 px above the window's bottom edge. */
export function Toaster({ theme }: { theme: Theme }) {
  const shown = useSyncExternalStore(whenLoading, () => library !== null);
  if (!shown) return null;
  return (
    <Suspense fallback={null}>
      <SonnerToaster
        theme={theme}
        position="bottom-right"
        offset={{ bottom: 40, right: 16 }}
        closeButton
        toastOptions={{ className: "font-sans" }}
      />
    </Suspense>
  );
}

// Every call goes through the one promise, so calls reach the library in the order made.
function withLibrary(use: (toast: Library["toast"]) => void): void {
  void loadLibrary().then((m) => use(m.toast));
}

let lastId = 0;

// The id is chosen here so that it can be returned before the library is in.
function raise(kind: "success" | "error" | "loading") {
  return (message: ReactNode, options: ExternalToast = {}): ToastId => {
    const id = options.id ?? `toast-${++lastId}`;
    withLibrary((toast) => toast[kind](message, { ...options, id }));
    return id;
  };
}

export const toast = {
  success: raise("success"),
  error: raise("error"),
  loading: raise("loading"),
  /** One toast, or all of them without an id. */
  dismiss: (id?: ToastId): void => withLibrary((t) => void t.dismiss(id)),
};

/** A failed command: the fixed title and the rejection's text. */
export function toastFailure(title: string, reason: unknown): void {
  toast.error(title, { description: rejectionText(reason) });
}
