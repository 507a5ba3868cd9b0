// Toasts. The toast library (its component and style sheet) loads once the shell has
// painted, keeping it out of the first bundle; a toast raised before then is kept by the
// library and shown as soon as the toaster is in.
import { lazy, Suspense, useEffect, useState, type ReactNode } from "react";
import type { ExternalToast } from "sonner";
import { afterPaint } from "../../lib/paint";
import { rejectionText } from "../../lib/rejection";
import type { Theme } from "../../lib/theme";

type Library = typeof import("sonner");
type ToastId = string | number;

let library: Promise<Library> | null = null;

function loadLibrary(): Promise<Library> {
  library ??= import("sonner");
  return library;
}

const SonnerToaster = lazy(() => loadLibrary().then((m) => ({ default: m.Toaster })));

/** Toasts at the bottom right, 40 px above the window's bottom edge. */
export function Toaster({ theme }: { theme: Theme }) {
  const [shown, setShown] = useState(false);
  useEffect(() => afterPaint(() => setShown(true)), []);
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
