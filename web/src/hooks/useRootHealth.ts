// What the root holds for the program's health: the start-up fault (which
// replaces every screen), the audio-health watches, and session recovery with
// its reap at mount.

import { useEffect, useState } from "react";
import type { HostBridge } from "../bridge/hostBridge";
import type { RecordEvent } from "../lib/hostTypes";
import { createRecoveryCoordinator, recoveryShell, type RecoveryCoordinator } from "../services/recoveryCoordinator";
import { createStartupFaultWatch } from "../services/startupFaultWatch";
import { useHealthWatches, type HealthEngineClient } from "./useHealthWatches";
import { useRecoveryReap } from "./useSessionRecovery";
import { useStore } from "./useStore";

export interface RootHealthInputs {
  bridge: Pick<HostBridge, "isInsideHost" | "invoke" | "listen" | "subscribe">;
  engine: HealthEngineClient | null;
  reloadPreview: () => boolean;
  /** Asks the host to start the program again. */
  relaunch: () => Promise<unknown>;
  /** Session recovery; by default one over the given bridge. */
  recovery?: RecoveryCoordinator;
  recordEvent: RecordEvent;
}

export function useRootHealth(i: RootHealthInputs) {
  const [recovery] = useState(
    () => i.recovery ?? createRecoveryCoordinator({ shell: recoveryShell(i.bridge.invoke), recordEvent: i.recordEvent }),
  );
  useRecoveryReap(recovery);
  const [faultWatch] = useState(() => createStartupFaultWatch(i.bridge));
  useEffect(() => faultWatch.start(), [faultWatch]);
  const fault = useStore(faultWatch);
  const health = useHealthWatches({
    bridge: i.bridge,
    engine: i.engine,
    recovery,
    reloadPreview: i.reloadPreview,
    relaunch: i.relaunch,
    recordEvent: i.recordEvent,
  });
  return { recovery, fault, health };
}
