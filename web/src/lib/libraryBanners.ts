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

/** A share or a removable volume is "not mounted"; any other folder is "not found". */
export function missingHeading(root: string): string {
  return root.startsWith("\\\\") || root.startsWith("/Volumes/") ? "Not mounted:" : "Not found:";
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
