import { Toaster as Sonner, toast } from "sonner";
import { rejectionText } from "../../lib/rejection";
import type { Theme } from "../../lib/theme";

/** Toasts at the bottom right, 40 px above the window's bottom edge. */
export function Toaster({ theme }: { theme: Theme }) {
  return (
    <Sonner
      theme={theme}
      position="bottom-right"
      offset={{ bottom: 40, right: 16 }}
      closeButton
      toastOptions={{ className: "font-sans" }}
    />
  );
}

/** A failed command: the fixed title and the rejection's text. */
export function toastFailure(title: string, reason: unknown): void {
  toast.error(title, { description: rejectionText(reason) });
}

export { toast };
