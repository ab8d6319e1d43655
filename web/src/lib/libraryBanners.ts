// Which library location banners the sidebar shows and what they say: one
// missing-folder prompt per unreachable library the user has not silenced,
// then the relocated notice. Pure.

export interface RelocationNotice {
  root: string;
  checked: number;
  changed: number;
}

/** Roots that get a missing-folder prompt: offline, not ignored, not dismissed in this page. */
export function promptedRoots(
  offlineRoots: readonly string[],
  ignoredRoots: readonly string[],
  dismissed: ReadonlySet<string>,
): string[] {
  return offlineRoots.filter((r) => !ignoredRoots.includes(r) && !dismissed.has(r));
}

// Where removable disks and network shares are mounted: a Windows share, the
// macOS volumes, the Linux desktop's removable media (udisks under /media and
// /run/media, by hand under /mnt) and the desktop's own network mounts (gvfs).
const MOUNT_PREFIXES = ["\\\\", "/Volumes/"];
const MOUNT_FOLDERS = ["/media", "/run/media", "/mnt"];
const GVFS_MOUNTS = /^\/run\/user\/\d+\/gvfs(\/|$)/;

/** `root` is `folder` itself or lies inside it. */
function isInside(root: string, folder: string): boolean {
  const f = folder.replace(/\/+$/, "");
  return f !== "" && (root === f || root.startsWith(f + "/"));
}

/**
 * A library on a share or a removable volume is "not mounted", and so is one
 * under a mount point the system is set up for but has not mounted
 * (`unmountedPoints`, from the host); any other folder is "not found".
 */
export function missingHeading(root: string, unmountedPoints: readonly string[] = []): string {
  const onMount =
    MOUNT_PREFIXES.some((p) => root.startsWith(p)) ||
    MOUNT_FOLDERS.some((f) => isInside(root, f)) ||
    GVFS_MOUNTS.test(root) ||
    unmountedPoints.some((f) => isInside(root, f));
  return onMount ? "Not mounted:" : "Not found:";
}

/** A locate answer that says the folder holds other files can be overridden. */
export function offersUseAnyway(message: string | null): boolean {
  return !!message && message.includes("doesn't look like");
}

export function relocatedText(changed: number, checked: number): string {
  return (
    `${changed} of ${checked} checked files have changed timestamps. If these are the same files, ` +
    "refresh their fingerprints now - otherwise the next re-scan re-analyzes the whole library."
  );
}

/** Roots compared as the status reports them, without trailing separators. */
export function sameRoot(a: string, b: string): boolean {
  const strip = (s: string) => s.replace(/[\\/]+$/, "");
  return strip(a) === strip(b);
}
