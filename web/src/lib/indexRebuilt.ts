// The news that the search service set its index aside or rebuilt it, with what
// it carried over. Each rebuild is told once: not at every poll of the status,
// and not again when the page reloads, so the page keeps the id of the last
// rebuild it told in its storage.

export interface IndexRebuilt {
  /** Differs from rebuild to rebuild, across runs of the service too. */
  id: number;
  /** The service's log line: what was set aside, where it is kept, what was carried over, with SQLite's words. */
  line: string;
  /** The same for the user, in plain words: what happened, what was kept, what happens next. */
  message?: string;
}

/** What the user reads of a rebuild: the service's message; its log line only where it sent none. */
export const rebuildText = (rebuilt: IndexRebuilt): string => rebuilt.message || rebuilt.line;

export const REBUILD_TOLD_KEY = "sonvex-index-rebuild-told";

/** The rebuild the status names when the page has not told it yet, else null. */
export function untoldRebuild(rebuilt: IndexRebuilt | null | undefined, toldId: string | null): IndexRebuilt | null {
  if (!rebuilt || !rebuilt.line) return null;
  return String(rebuilt.id) === toldId ? null : rebuilt;
}
