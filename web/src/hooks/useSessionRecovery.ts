// The root's side of session recovery: the context that hands the page's
// coordinator to the screens, the reap at mount, the "search" and "app"
// sections, the one-time restore, and the scroll offset that waits for the
// restored rows.

import { createContext, useCallback, useContext, useEffect, useRef, useState, type RefObject } from "react";
import {
  SCROLL_RESTORE_EXPIRY_MS,
  SCROLL_RESTORE_TICK_MS,
  type AppMode,
  type PreviewSection,
} from "../lib/recoverySnapshot";
import type { ResultRow } from "../lib/sidecarTypes";
import type { RecoveryCoordinator } from "../services/recoveryCoordinator";
import type { SearchController } from "../services/searchController";
import { heardKey } from "./useHeardMarks";
import { useStore } from "./useStore";

export const RecoveryContext = createContext<RecoveryCoordinator | null>(null);

export function useRecovery(): RecoveryCoordinator | null {
  return useContext(RecoveryContext);
}

/** Once when the root mounts: keep a usable stored snapshot, remove an unusable one. */
export function useRecoveryReap(recovery: RecoveryCoordinator): void {
  useEffect(() => {
    void recovery.reap();
  }, [recovery]);
}

/**
 * Registers a section provider for as long as the caller is mounted; it always reads the newest
 * values. The coordinator is the context's unless one is given (the root holds its own).
 */
export function useRecoverySection(name: string, provide: () => unknown, given?: RecoveryCoordinator | null): void {
  const fromContext = useRecovery();
  const recovery = given ?? fromContext;
  const latest = useRef(provide);
  latest.current = provide;
  useEffect(() => recovery?.registerRecoverySection(name, () => latest.current()), [recovery, name]);
}

interface PendingScroll {
  top: number;
  after: number;
  expires: number;
}

export type ScrollTest = "none" | "expired" | "wait" | "applied";

/** One test of a pending scroll offset against the pane and the result sets seen since. */
export function testPendingScroll(
  pending: PendingScroll | null,
  now: number,
  resultsGeneration: number,
  pane: { scrollHeight: number; clientHeight: number; scrollTop: number } | null,
): ScrollTest {
  if (!pending) return "none";
  if (now > pending.expires) return "expired";
  if (resultsGeneration <= pending.after) return "wait";
  if (!pane) return "wait";
  const most = pane.scrollHeight - pane.clientHeight;
  if (most <= 0) return "wait";
  pane.scrollTop = Math.min(pending.top, most);
  return "applied";
}

/**
 * A scroll offset that waits for the restored rows: tested every 100 ms and
 * at each new result set (before the scroll to the top), dropped after 30 s.
 */
export function usePendingScroll(scrollRef: RefObject<HTMLElement>, resultsGeneration: number) {
  const pending = useRef<PendingScroll | null>(null);
  const generation = useRef(resultsGeneration);
  generation.current = resultsGeneration;
  const [ticking, setTicking] = useState(false);

  /** Tests the pending scroll; true when it was applied now (that result set keeps its offset). */
  const onNewResultSet = useCallback((): boolean => {
    const answer = testPendingScroll(pending.current, Date.now(), generation.current, scrollRef.current);
    if (answer === "expired" || answer === "applied") pending.current = null;
    return answer === "applied";
  }, [scrollRef]);

  useEffect(() => {
    if (!ticking) return;
    const id = setInterval(() => {
      onNewResultSet();
      if (pending.current === null) setTicking(false);
    }, SCROLL_RESTORE_TICK_MS);
    return () => clearInterval(id);
  }, [ticking, onNewResultSet]);

  const schedule = useCallback((top: number) => {
    pending.current = { top, after: generation.current, expires: Date.now() + SCROLL_RESTORE_EXPIRY_MS };
    setTicking(true);
  }, []);

  return { schedule, onNewResultSet };
}

export interface SessionRecoveryInputs {
  recovery: RecoveryCoordinator | null;
  search: SearchController;
  selectedFile: ResultRow | null;
  /** Makes a row the selected file; `play` false keeps it paused. */
  selectFile: (row: ResultRow, play: boolean) => void;
  heardIds: ReadonlySet<number>;
  restoreHeard: (ids: number[], queryKey: string) => void;
  scrollRef: RefObject<HTMLElement>;
  /** Applies a scroll offset once the restored rows are there. */
  scrollTo: (top: number) => void;
  showNotice: (message: string, ok: boolean) => void;
  /** The restore waits for the favourites (and anything else the root still loads). */
  ready: boolean;
}

export function useSessionRecovery(i: SessionRecoveryInputs) {
  const { recovery } = i;
  const [mode, setMode] = useState<AppMode>("ornit");
  const [restoredPreview, setRestoredPreview] = useState<PreviewSection | null>(null);
  const [restoredSelectionId, setRestoredSelectionId] = useState<number | null>(null);
  const live = useRef(i);
  live.current = i;
  const modeRef = useRef(mode);
  modeRef.current = mode;

  useRecoverySection("search", () => live.current.search.captureRecoveryState(), recovery);
  useRecoverySection("app", () => ({
    selectedFile: live.current.selectedFile,
    auditionedIds: [...live.current.heardIds],
    mode: modeRef.current,
    resultsScrollTop: live.current.scrollRef.current?.scrollTop ?? 0,
  }), recovery);

  // Restored preview and selection belong to the restored file only.
  const selectedId = i.selectedFile?.id ?? null;
  useEffect(() => {
    setRestoredPreview((p) => (p && p.fileId !== selectedId ? null : p));
    setRestoredSelectionId((id) => (id !== null && id !== selectedId ? null : id));
  }, [selectedId]);

  const kept = useStore(recovery?.kept ?? NO_KEPT);
  useEffect(() => {
    if (!recovery || !kept || !i.ready) return;
    const snap = recovery.takeKept();
    if (!snap) return;
    const search = live.current.search;
    recovery.restore(snap, {
      restoreSearch: (section, dropped) => search.restoreRecoveryState(section, dropped),
      setHeardIds: (ids) => {
        const s = search.getSnapshot();
        live.current.restoreHeard(ids, heardKey(s.query, s.audioFileName));
      },
      setMode,
      scrollTo: (top) => live.current.scrollTo(top),
      select: (file, preview) => {
        setRestoredPreview(preview);
        setRestoredSelectionId(file.id);
        live.current.selectFile(file, false);
      },
      showNotice: (message, ok) => live.current.showNotice(message, ok),
    });
  }, [recovery, kept, i.ready]);

  /** The restored preview and whether the panel shows the restored selection, for the file shown. */
  const forSelected = (id: number | undefined) => ({
    restorePreview: restoredPreview && restoredPreview.fileId === id ? restoredPreview : null,
    restoredSelection: id !== undefined && restoredSelectionId === id,
  });

  return { mode, forSelected };
}

const NO_KEPT = { getSnapshot: () => null, subscribe: () => () => {} };
