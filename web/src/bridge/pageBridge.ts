// The page's one bridge wrapper, over the object the host injected (if any).

import { createHostBridge } from "./hostBridge";
import type { HostBridge, HostInvoke } from "./hostBridge";

export const hostBridge: HostBridge = createHostBridge();

/** Command invocation for modules that take an injected `HostInvoke`. */
export const hostInvoke: HostInvoke = hostBridge.invoke;

/** True when the page runs inside the host. */
export function isInsideHost(): boolean {
  return hostBridge.isInsideHost();
}
