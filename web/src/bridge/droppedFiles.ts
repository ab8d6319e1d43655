// Files dropped on the window from another program: the host lets the page
// read the bytes of the latest drop's files, and of nothing else, as a
// browser page gets the files dropped on it.

import type { HostInvoke } from "./hostBridge";

export const READ_DROPPED_FILE = "read_dropped_file";

/** A dropped file as a browser drop would give it: its bytes under its name. */
export async function readDroppedFile(invoke: HostInvoke, path: string): Promise<File> {
  const bytes = await invoke<ArrayBuffer>(READ_DROPPED_FILE, { path });
  return new File([bytes], path.split("/").pop() ?? "");
}
