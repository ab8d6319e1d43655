// The host's launch context as the page shell shows it: which build is running.

import { useEffect, useState } from "react";
import type { HostBridge } from "../bridge";

export interface ShellLaunchContext {
  launch_id: string;
  app_version: string;
  variant: string;
}

export type LaunchContextState =
  | { status: "outside-host" }
  | { status: "loading" }
  | { status: "ready"; context: ShellLaunchContext }
  | { status: "failed"; error: string };

function isLaunchContext(value: unknown): value is ShellLaunchContext {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.launch_id === "string" && typeof v.app_version === "string" && typeof v.variant === "string";
}

/** Asks the host once for its launch context; outside the host nothing is asked. */
export function useLaunchContext(bridge: HostBridge): LaunchContextState {
  const inside = bridge.isInsideHost();
  const [state, setState] = useState<LaunchContextState>(
    inside ? { status: "loading" } : { status: "outside-host" },
  );
  useEffect(() => {
    if (!inside) return;
    let live = true;
    bridge.invoke<unknown>("diag_launch_context").then(
      (value) => {
        if (!live) return;
        setState(
          isLaunchContext(value)
            ? { status: "ready", context: value }
            : { status: "failed", error: "the host answered an unreadable launch context" },
        );
      },
      (error: unknown) => {
        if (live) setState({ status: "failed", error: typeof error === "string" ? error : String(error) });
      },
    );
    return () => {
      live = false;
    };
  }, [bridge, inside]);
  return state;
}
