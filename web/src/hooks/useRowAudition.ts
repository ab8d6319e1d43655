// Which row the preview panel shows (and whether it starts playing), which row
// is peeked at, which row has the keyboard focus and which rows are selected,
// and how clicks, keys and playback move them. List callbacks stay stable and
// read the newest values, so the list need not re-render for each change.

import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import type { PreviewActions } from "../components/PreviewPanel";
import type { PreferenceValues } from "../lib/preferences";
import {
  EMPTY_SELECTION,
  extendSelection,
  extendSelectionFrom,
  focusAfterRowsChange,
  pruneSelection,
  selectionMembers,
  selectOnly,
  toggleSelected,
  type Selection,
} from "../lib/resultRows";
import type { ResultRow } from "../lib/sidecarTypes";
import type { TransferProgress } from "../services/transferService";
import type { DispatchContext } from "./keyboardDispatcher";
import type { HeardMarks } from "./useHeardMarks";

/** A second click on the previewed row within this time does not toggle playback again. */
const FAST_CLICK_GUARD_MS = 500;

export interface RowAuditionInputs {
  results: ResultRow[];
  resultsGeneration: number;
  resultsGenerationPageSize: number;
  prefs: PreferenceValues;
  heard: HeardMarks;
  scrollRef: RefObject<HTMLElement>;
  searchFieldRef: RefObject<HTMLInputElement>;
  onTransferProgress: (progress: TransferProgress | null) => void;
  /** Asked first at each new result set; true when it placed the list itself (no scroll to the top). */
  onNewResultSet?: () => boolean;
}

/** The newest values, for callbacks that must not change identity. */
export interface RowAuditionLive {
  selectedFile: ResultRow | null;
  peekFile: ResultRow | null;
  transportIdle: boolean;
  playing: boolean;
  selection: Selection;
  prefs: PreferenceValues;
  results: ResultRow[];
}

export type RowKeys = Pick<
  DispatchContext,
  | "hasRows"
  | "panel"
  | "peeking"
  | "panelOwnsTransfer"
  | "focusSearch"
  | "focusSearchSoon"
  | "commitPeek"
  | "moveFocus"
  | "enterList"
  | "extendFocus"
  | "startHoldPreview"
  | "spaceOnFocus"
>;

export function useRowAudition({
  results,
  resultsGeneration,
  resultsGenerationPageSize,
  prefs,
  heard,
  scrollRef,
  searchFieldRef,
  onTransferProgress,
  onNewResultSet,
}: RowAuditionInputs) {
  const [selectedFile, setSelectedFile] = useState<ResultRow | null>(null);
  const [peekFile, setPeekFile] = useState<ResultRow | null>(null);
  const [autoPlay, setAutoPlay] = useState(true);
  const [selection, setSelection] = useState<Selection>(EMPTY_SELECTION);
  const [playing, setPlaying] = useState(false);
  const [transportIdle, setTransportIdle] = useState(true);
  const [focusedRow, setFocusedRow] = useState<number | null>(null);
  const panel = useRef<PreviewActions | null>(null);
  const lastClick = useRef<{ fileId: number; at: number } | null>(null);
  const pendingAudition = useRef<number | null>(null);
  const holdFlag = useRef(false);

  // Moving from one file to another resets speed and pitch when the user asked for it.
  const lastSelectedId = useRef<number | null>(null);
  useEffect(() => {
    const id = selectedFile?.id ?? null;
    const prev = lastSelectedId.current;
    lastSelectedId.current = id;
    if (prefs.resetPitchRateOnSelect && prev !== null && id !== null && prev !== id) panel.current?.resetPitchRate();
  }, [selectedFile?.id, prefs.resetPitchRateOnSelect]);

  // Rows changed: the focused row survives only on the same file, the selection drops rows that left.
  const prevRows = useRef(results);
  useEffect(() => {
    const before = prevRows.current;
    prevRows.current = results;
    setFocusedRow((f) => focusAfterRowsChange(f, before, results));
    setSelection((sel) => pruneSelection(sel, results));
  }, [results]);
  // A new set of rows: back to the top when the user asked for it; the selection
  // ends unless only the page size changed.
  const prevGen = useRef({ gen: resultsGeneration, size: resultsGenerationPageSize });
  const newResultSet = useRef(onNewResultSet);
  newResultSet.current = onNewResultSet;
  useEffect(() => {
    const prev = prevGen.current;
    prevGen.current = { gen: resultsGeneration, size: resultsGenerationPageSize };
    if (prev.gen === resultsGeneration) return;
    const placed = newResultSet.current?.() ?? false;
    if (prefs.resultsScrollToTop && !placed) {
      setFocusedRow(null);
      scrollRef.current?.scrollTo?.({ top: 0 });
    }
    if (prev.size === resultsGenerationPageSize) setSelection(EMPTY_SELECTION);
  }, [resultsGeneration, resultsGenerationPageSize, prefs.resultsScrollToTop, scrollRef]);

  const { forgetPending } = heard;
  /** Makes a row the previewed file; keyboard auditions keep the focused row where it landed. */
  const selectFile = useCallback(
    (row: ResultRow | null, play: boolean, keepFocus?: number) => {
      forgetPending();
      holdFlag.current = false;
      setPeekFile(null);
      setAutoPlay(play);
      setSelectedFile(row);
      setFocusedRow(keepFocus ?? null);
      if (!row) setTransportIdle(true);
    },
    [forgetPending],
  );

  const selectedIds = useMemo(() => selectionMembers(selection), [selection]);

  const live = useRef<RowAuditionLive>({ selectedFile, peekFile, transportIdle, playing, selection, prefs, results });
  live.current = { selectedFile, peekFile, transportIdle, playing, selection, prefs, results };

  const listCallbacks = useMemo(
    () => ({
      onSelect: (row: ResultRow) => selectFile(row, true),
      onPreview: (row: ResultRow, index: number) => {
        const l = live.current;
        const now = performance.now();
        const last = lastClick.current;
        lastClick.current = { fileId: row.id, at: now };
        setSelection(selectOnly(row.id));
        if (l.prefs.fastPreview) {
          if (l.selectedFile?.id === row.id) {
            if (!(last && last.fileId === row.id && now - last.at < FAST_CLICK_GUARD_MS)) panel.current?.playPause();
          } else selectFile(row, true);
          return;
        }
        if (!l.transportIdle) setFocusedRow(index);
        else selectFile(row, false);
      },
      onActivate: (row: ResultRow) => {
        const l = live.current;
        if (l.selectedFile?.id === row.id) {
          if (!l.playing) panel.current?.playPause();
        } else selectFile(row, true);
      },
      onTempPreview: (row: ResultRow) => {
        const l = live.current;
        if (l.peekFile?.id === row.id || l.selectedFile?.id === row.id) return;
        if (!l.selectedFile) {
          // Nothing is shown yet: the held row becomes the shown file, paused, and the hold plays it.
          setAutoPlay(false);
          setSelectedFile(row);
        }
        setPeekFile(row);
      },
      onEndTempPreview: () => {
        holdFlag.current = false;
        setPeekFile(null);
      },
      onPlayPause: () => panel.current?.playPause(),
      onToggleSelect: (row: ResultRow) => setSelection((sel) => toggleSelected(sel, row.id)),
      onExtendSelect: (_row: ResultRow, index: number) =>
        setSelection((sel) => extendSelection(sel, live.current.results, index)),
      onCollapseSelect: (row: ResultRow) => setSelection(selectOnly(row.id)),
      onTransferProgress,
    }),
    [selectFile, onTransferProgress],
  );

  // ---- the preview panel's reports
  const onPlayingChange = (p: boolean) => {
    setPlaying(p);
    if (!p) return;
    setTransportIdle(false);
    const target = peekFile ?? selectedFile;
    if (!target) return;
    heard.playbackStarted(target, prefs.fastPreview);
  };
  const onTransportStop = () => setTransportIdle(true);

  // ---- keys
  const focusedFile = focusedRow !== null ? (results[focusedRow] ?? null) : null;

  /** The row part of the key dispatcher's context, from this render's values. */
  const rowKeys = (): RowKeys => {
    const current = () => focusedRow ?? (selectedFile ? results.findIndex((r) => r.id === selectedFile.id) : -1);
    // A held arrow key only moves the focus; its release auditions where it landed.
    const auditionRow = (index: number, repeat: boolean) => {
      if (!prefs.fastPreview) return;
      if (repeat) {
        pendingAudition.current = index;
        return;
      }
      pendingAudition.current = null;
      const target = results[index];
      if (target && target.id !== selectedFile?.id) selectFile(target, true, index);
    };
    return {
      hasRows: results.length > 0,
      panel: selectedFile ? panel.current : null,
      peeking: peekFile !== null,
      panelOwnsTransfer: selectedFile !== null && (focusedFile === null || focusedFile.id === selectedFile.id),
      focusSearch: () => {
        setFocusedRow(null);
        searchFieldRef.current?.focus();
        searchFieldRef.current?.select();
      },
      focusSearchSoon: () =>
        requestAnimationFrame(() => {
          searchFieldRef.current?.focus();
          searchFieldRef.current?.select();
        }),
      commitPeek: () => {
        if (peekFile) selectFile(peekFile, true);
      },
      moveFocus: (step, repeat) => {
        const c = current();
        if (step === -1 && c <= 0) {
          pendingAudition.current = null;
          setFocusedRow(null);
          searchFieldRef.current?.focus();
          return;
        }
        const next = c < 0 ? 0 : Math.max(0, Math.min(results.length - 1, c + step));
        setFocusedRow(next);
        auditionRow(next, repeat);
      },
      enterList: (repeat) => {
        searchFieldRef.current?.blur();
        setFocusedRow(0);
        auditionRow(0, repeat);
      },
      extendFocus: (step) => {
        const c = current();
        const target = c < 0 ? 0 : Math.max(0, Math.min(results.length - 1, c + step));
        setFocusedRow(target);
        setSelection((sel) => extendSelectionFrom(sel, results, c < 0 ? 0 : c, target));
      },
      startHoldPreview: () => {
        if (!focusedFile) return;
        holdFlag.current = true;
        listCallbacks.onTempPreview(focusedFile);
      },
      spaceOnFocus: () => {
        if (focusedFile) {
          if (selectedFile?.id === focusedFile.id) panel.current?.playPause();
          else selectFile(focusedFile, true);
        } else if (selectedFile) panel.current?.playPause();
      },
    };
  };

  const onKeyUp = useCallback(
    (e: KeyboardEvent) => {
      if ((e.key === "ArrowDown" || e.key === "ArrowUp") && pendingAudition.current !== null) {
        const index = pendingAudition.current;
        pendingAudition.current = null;
        const l = live.current;
        const target = l.results[index];
        if (l.prefs.fastPreview && target && target.id !== l.selectedFile?.id) selectFile(target, true, index);
      }
      if ((e.code === "Space" || e.key === "Control") && holdFlag.current) {
        holdFlag.current = false;
        setPeekFile(null);
      }
    },
    [selectFile],
  );

  return {
    selectedFile,
    selectFile,
    peekFile,
    autoPlay,
    playing,
    focusedRow,
    focusedFile,
    selection,
    selectedIds,
    panel,
    live,
    listCallbacks,
    onPlayingChange,
    onTransportStop,
    rowKeys,
    onKeyUp,
  };
}
