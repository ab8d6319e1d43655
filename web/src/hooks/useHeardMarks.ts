// Which rows of the current query the user has heard. Outside fast preview a
// row is heard as soon as it plays; in fast preview only once enough of it has
// played. A new query or example clears the marks.

import { useCallback, useEffect, useRef, useState } from "react";
import { heardAfterSeconds } from "../lib/resultRows";
import type { ResultRow } from "../lib/sidecarTypes";

/** The identity of a search's heard marks: its query and example name. */
export const heardKey = (query: string, audioFileName: string | null) => JSON.stringify([query, audioFileName]);

export function useHeardMarks(query: string, audioFileName: string | null) {
  const [heard, setHeard] = useState<ReadonlySet<number>>(() => new Set());
  const pending = useRef<{ fileId: number; from: number | null; needs: number } | null>(null);

  // A restored session brings its heard rows along with the search it restores:
  // the query change that restore makes must not clear them (once).
  const keepFor = useRef<string | null>(null);
  useEffect(() => {
    const key = heardKey(query, audioFileName);
    const keep = keepFor.current === key;
    keepFor.current = null;
    if (!keep) setHeard(new Set());
  }, [query, audioFileName]);
  /** Marks rows heard as a restored session had them; `queryKey` is the restored search's. */
  const restoreHeard = useCallback((ids: number[], queryKey: string) => {
    if (ids.length > 0) keepFor.current = queryKey;
    setHeard(new Set(ids));
  }, []);

  const markHeard = useCallback((id: number) => setHeard((h) => (h.has(id) ? h : new Set(h).add(id))), []);
  const clearHeard = useCallback(() => setHeard(new Set()), []);
  const forgetPending = useCallback(() => {
    pending.current = null;
  }, []);

  /** Playback of `target` started. */
  const playbackStarted = (target: ResultRow, fastPreview: boolean) => {
    if (!fastPreview) markHeard(target.id);
    else if (pending.current?.fileId !== target.id) {
      pending.current = { fileId: target.id, from: null, needs: heardAfterSeconds(target.duration_seconds) };
    }
  };
  /** The playback position moved to `t` seconds. */
  const playbackProgress = (t: number) => {
    const p = pending.current;
    if (!p) return;
    if (p.from === null) p.from = t;
    else if (t - p.from >= p.needs) {
      markHeard(p.fileId);
      pending.current = null;
    }
  };

  return { heard, clearHeard, forgetPending, playbackStarted, playbackProgress, restoreHeard };
}

export type HeardMarks = ReturnType<typeof useHeardMarks>;
