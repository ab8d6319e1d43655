// The page's one session-recovery coordinator, over the host bridge and the
// web diagnostics logger. The start-up check before the first render and the
// root use the same instance.

import { hostBridge } from "../bridge/pageBridge";
import { recordEvent } from "../bridge/pageDiagnostics";
import { createRecoveryCoordinator, recoveryShell, type RecoveryCoordinator } from "./recoveryCoordinator";

let coordinator: RecoveryCoordinator | null = null;

export function pageRecovery(): RecoveryCoordinator {
  coordinator ??= createRecoveryCoordinator({ shell: recoveryShell(hostBridge.invoke), recordEvent });
  return coordinator;
}
