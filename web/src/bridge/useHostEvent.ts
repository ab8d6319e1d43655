import { useEffect, useRef } from "react";
import type { HostBridge } from "./hostBridge";
import type { HostEvent } from "./ipc";
import { hostBridge } from "./pageBridge";

/**
 * Subscribes a component to a host event for as long as it is mounted. The
 * latest handler is always the one called, so callers need not memoise it.
 * Outside the host it subscribes to nothing and the component renders as usual.
 */
export function useHostEvent<T>(
  event: string,
  handler: (event: HostEvent<T>) => void,
  bridge: Pick<HostBridge, "subscribe"> = hostBridge,
): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(
    () => bridge.subscribe<T>(event, (hostEvent) => latest.current(hostEvent)),
    [bridge, event],
  );
}
