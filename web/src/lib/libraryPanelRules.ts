// Pure rules of the library management panel: what each library row offers,
// what the reindex button reads and sends, the hardware line, and the
// diagnostics export's file name and messages.

import type { DeviceSettings } from "./deviceSettings";
import { lastPathComponent } from "./scopeHelpers";
import { asSentence } from "./sentence";

export interface LibraryRowView {
  /** The name shows dimmed (disabled or offline). */
  dim: boolean;
  disabledTag: boolean;
  /** "offline · ignored", "ignored", "offline", or none. */
  stateTag: string | null;
  bringOnline: boolean;
  locate: boolean;
  /** "Enable" for a disabled library, else "Disable". */
  toggle: "Enable" | "Disable";
}

export function libraryRowView(
  root: string,
  offline: ReadonlySet<string>,
  ignored: ReadonlySet<string>,
  disabled: ReadonlySet<string>,
): LibraryRowView {
  const isOffline = offline.has(root);
  const isIgnored = ignored.has(root);
  const isDisabled = disabled.has(root);
  return {
    dim: isDisabled || isOffline,
    disabledTag: isDisabled,
    stateTag: isIgnored ? (isOffline ? "offline · ignored" : "ignored") : isOffline ? "offline" : null,
    bringOnline: isIgnored,
    locate: !isIgnored && isOffline,
    toggle: isDisabled ? "Enable" : "Disable",
  };
}

/** A library entry of the settings file that the search service keeps but does not use, and why. */
export interface SetAsideLibrary {
  path: string;
  /** The service's sentence: what it stands on, and what to do. */
  why: string;
  /** It may be removed on its own (an entry that names a library in use goes with that library). */
  removable: boolean;
}

/** The note under a library set aside: the service's sentence, as a sentence. */
export function setAsideNote(why: string): string {
  return why.trim() ? asSentence(why) : "Not in use.";
}

/** The set-aside libraries the status lists, keeping only well-formed entries. */
export function setAsideLibraries(v: unknown): SetAsideLibrary[] {
  if (!Array.isArray(v)) return [];
  return v.flatMap((e) =>
    e && typeof e === "object" && typeof e.path === "string" && e.path
      ? [{ path: e.path, why: typeof e.why === "string" ? e.why : "", removable: e.removable === true }]
      : [],
  );
}

export const ROW_TITLES = {
  include: "Include in Reindex",
  bringOnline: "Watch this library again (warn when offline)",
  locate: "Point this library at its new folder (keeps the index - no re-scan)",
  enable: "Search this library again (its index was kept, so nothing is re-scanned)",
  disable: "Leave this library out of search and browse. It keeps its index, so turning it back on is instant.",
  remove: "Remove library",
  removeSetAside: "Remove this entry from the library list (its folder's files stay indexed by the library in use)",
} as const;

export interface ReindexButton {
  label: string;
  disabled: boolean;
  title: string | undefined;
  /** The libraries to re-scan, or undefined for all of them. */
  paths: string[] | undefined;
}

/** The Reindex button over the libraries left out of it (all are in by default). */
export function reindexButton(paths: string[], leftOut: ReadonlySet<string>): ReindexButton {
  const checked = paths.filter((p) => !leftOut.has(p));
  const all = checked.length === paths.length;
  const none = checked.length === 0;
  return {
    label: all || none ? "Reindex" : `Reindex (${checked.length})`,
    disabled: none,
    title: none ? "Check at least one library to reindex" : undefined,
    paths: all ? undefined : checked,
  };
}

/** "No acceleration — 16 GB avail, batch 32" or the GPU form of it. */
export function hardwareLine(s: DeviceSettings): string {
  const kind = s.active_device === "cpu" ? "No acceleration" : "GPU acceleration active";
  return `${kind} — ${s.available_memory_gb ?? 0} GB avail, batch ${s.batch_size ?? 0}`;
}

const two = (n: number) => String(n).padStart(2, "0");

/** The save dialog's suggestion: "sonvex-diagnostics-20250131-094501.zip" in local time. */
export function exportDefaultName(now: Date): string {
  const date = `${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}`;
  const time = `${two(now.getHours())}${two(now.getMinutes())}${two(now.getSeconds())}`;
  return `sonvex-diagnostics-${date}-${time}.zip`;
}

export function exportSavedText(path: unknown): string {
  const name = typeof path === "string" ? lastPathComponent(path) : "";
  return `Saved ${name || "bundle"}`;
}

export function exportFailedText(error: unknown): string {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : String(error);
  return `Export failed: ${text}`;
}

/** A locate answer that says the folder's files do not match offers to use the folder anyway. */
export function offersForcedLocate(message: string | null | undefined): boolean {
  return !!message && message.includes("doesn't look like");
}
