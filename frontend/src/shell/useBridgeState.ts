import { useEffect, useState } from "react";
import { invoke, listen } from "../ipc";
import { nextShownState, STARTING, type BridgeState } from "../lib/bridge";
import { afterPaint } from "../lib/paint";

/** Starts at `starting`; the "bridge-state" events and the one `bridge_status` reply replace it. */
export function useBridgeState(): BridgeState {
  const [state, setState] = useState<BridgeState>(STARTING);
  useEffect(() => {
    let live = true;
    let unlisten: Promise<() => void> | null = null;
    const cancel = afterPaint(() => {
      const show = (s: BridgeState) => live && setState((shown) => nextShownState(shown, s));
      unlisten = listen<BridgeState>("bridge-state", show);
      invoke<BridgeState>("bridge_status").then(
        show,
        () => {},
      );
    });
    return () => {
      live = false;
      cancel();
      void unlisten?.then((f) => f());
    };
  }, []);
  return state;
}
