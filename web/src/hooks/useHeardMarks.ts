// Which rows of the current query the user has heard. Outside fast preview a
// row is heard as soon as it plays; in fast preview only once enough of it has
// played. A new query or example clears the marks.

import { useCallback, useEffect, useRef, useState } from "react";
import { heardAfterSeconds } from "../lib/resultRows";
import type { ResultRow } from "../lib/sidecarTypes";

export function useHeardMarks(query: string, audioFileName: string | null) {
  const [heard, setHeard] = useState<ReadonlySet<number>>(() => new Set());
  const pending = useRef<{ fileId: number; from: number | null; needs: number } | null>(null);

  useEffect(() => setHeard(new Set()), [query, audioFileName]);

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

  return { heard, clearHeard, forgetPending, playbackStarted, playbackProgress };
}

export type HeardMarks = ReturnType<typeof useHeardMarks>;
