// Questions about the file system that only the host can answer, typed.

import type { HostInvoke } from "./hostBridge";

/**
 * The mount points the system is set up to mount that are not mounted now.
 * Empty when the host cannot say (outside the host, or a failed call): the
 * page then goes by the usual mount folders alone.
 */
export async function unmountedMountPoints(invoke: HostInvoke): Promise<string[]> {
  try {
    const answer = await invoke<unknown>("unmounted_mount_points");
    return Array.isArray(answer) ? answer.filter((p): p is string => typeof p === "string") : [];
  } catch {
    return [];
  }
}
