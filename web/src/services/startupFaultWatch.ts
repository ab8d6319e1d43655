// Watches for the host's start-up fault: the "startup:fault" event, and once
// that listener is in place the stored fault, so a fault published before the
// page listened is still found. A fault announced by event is never replaced
// by the older stored one. Outside the host there is nothing to watch.

import type { HostBridge } from "../bridge/hostBridge";
import { acceptStartupFault, type StartupFault } from "../lib/startupFault";
import { createStore, type Store } from "../lib/store";

export const STARTUP_FAULT_EVENT = "startup:fault";

export interface StartupFaultWatch extends Store<StartupFault | null> {
  /** Starts listening; the returned function stops (a listener that arrives later is dropped at once). */
  start(): () => void;
}

export function createStartupFaultWatch(bridge: Pick<HostBridge, "isInsideHost" | "invoke" | "listen">): StartupFaultWatch {
  const store = createStore<StartupFault | null>(null);
  let byEvent = false;

  function start(): () => void {
    if (!bridge.isInsideHost()) return () => {};
    let stopped = false;
    let unlisten: (() => void) | null = null;
    const onEvent = (payload: unknown) => {
      if (stopped) return;
      const fault = acceptStartupFault(payload);
      if (!fault) return;
      byEvent = true;
      store.setState(fault);
    };
    bridge.listen<unknown>(STARTUP_FAULT_EVENT, (e) => onEvent(e.payload)).then(
      (fn) => {
        if (stopped) {
          fn?.();
          return;
        }
        unlisten = fn;
        bridge.invoke<unknown>("get_startup_fault").then(
          (answer) => {
            if (stopped || byEvent) return;
            const fault = acceptStartupFault(answer);
            if (fault) store.setState(fault);
          },
          () => {},
        );
      },
      () => {},
    );
    return () => {
      stopped = true;
      unlisten?.();
      unlisten = null;
    };
  }

  return { getSnapshot: store.getSnapshot, subscribe: store.subscribe, start };
}
