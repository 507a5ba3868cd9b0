import { useEffect, useState } from "react";
import { invoke, listen } from "../ipc";
import { STARTING, type BridgeState } from "../lib/bridge";

/** Starts at `starting`; the "bridge-state" events and the one `bridge_status` reply replace it. */
export function useBridgeState(): BridgeState {
  const [state, setState] = useState<BridgeState>(STARTING);
  useEffect(() => {
    let live = true;
    const unlisten = listen<BridgeState>("bridge-state", (s) => live && setState(s));
    invoke<BridgeState>("bridge_status").then(
      (s) => live && setState(s),
      () => {},
    );
    return () => {
      live = false;
      void unlisten.then((f) => f());
    };
  }, []);
  return state;
}
