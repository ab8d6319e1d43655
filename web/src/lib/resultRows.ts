// Result rows: their densities and texts, the match badge, the multi-
// selection model the application root keeps, and the press-and-hold
// gesture that previews a row while the button is held.

import { browserTimers, type Timers } from "./hostTypes";
import { joinDisplayPath, lastPathComponent, libraryLabel, type PathDisplay } from "./scopeHelpers";
import type { ResultRow } from "./sidecarTypes";
import { exportErrorText } from "./regionExportNames";

export type Density = "spacious" | "comfortable" | "compact" | "dense" | "ultra";
export const DEFAULT_DENSITY: Density = "compact";

export interface DensityTokens {
  listGap: number;
  padX: number;
  padY: number;
  gap: number;
  playButton: number;
  nameSize: "base" | "small" | "extra-small";
  metaGap: number;
  statsGap: number;
  iconSize: number;
}

export const DENSITIES: Readonly<Record<Density, DensityTokens>> = {
  spacious: { listGap: 6, padX: 12, padY: 14, gap: 16, playButton: 34, nameSize: "base", metaGap: 14, statsGap: 14, iconSize: 13 },
  comfortable: { listGap: 4, padX: 12, padY: 10, gap: 12, playButton: 30, nameSize: "small", metaGap: 12, statsGap: 12, iconSize: 12 },
  compact: { listGap: 2, padX: 12, padY: 6, gap: 12, playButton: 26, nameSize: "small", metaGap: 10, statsGap: 10, iconSize: 10 },
  dense: { listGap: 2, padX: 8, padY: 4, gap: 8, playButton: 22, nameSize: "extra-small", metaGap: 8, statsGap: 8, iconSize: 9 },
  ultra: { listGap: 2, padX: 8, padY: 2, gap: 6, playButton: 18, nameSize: "extra-small", metaGap: 6, statsGap: 6, iconSize: 7 },
};

// ---------------------------------------------------------------------------
// Texts

export function formatSampleRate(hz: number): string {
  return hz >= 1000 ? `${hz / 1000}kHz` : `${hz}Hz`;
}

export function formatChannels(channels: number): string {
  if (channels === 1) return "mono";
  if (channels === 2) return "stereo";
  return `${channels}ch`;
}

export function formatDuration(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  if (s < 1) return `${Math.round(s * 1000)}ms`;
  if (s < 60) return `${s.toFixed(1)}s`;
  return `${Math.floor(s / 60)}m ${Math.floor(s % 60)}s`;
}

export const rowName = (row: Pick<ResultRow, "relative_path">) => lastPathComponent(row.relative_path);

/** The library root of a row: its path without the relative path and trailing separators. */
export function rowLibraryRoot(row: Pick<ResultRow, "file_path" | "relative_path">): string {
  if (!row.file_path.endsWith(row.relative_path)) return "";
  return row.file_path.slice(0, row.file_path.length - row.relative_path.length).replace(/[\\/]+$/, "");
}

/** The muted path line: the library's label joined with the relative path. */
export function rowPathLine(
  row: Pick<ResultRow, "file_path" | "relative_path">,
  libraryLabels: ReadonlyMap<string, string>,
  display: PathDisplay,
): string {
  const root = rowLibraryRoot(row);
  const label = libraryLabels.get(root) ?? libraryLabel(root, display.sourcePaths);
  return joinDisplayPath(label, row.relative_path, display.sep);
}

export interface MatchBadge {
  kind: "both" | "semantic" | "keyword";
  letter: "H" | "S" | "K";
  label: string;
  title: string;
}

export function matchBadge(
  row: Pick<ResultRow, "semantic_score" | "matched_fields">,
  isBrowsing: boolean,
): MatchBadge | null {
  if (isBrowsing) return null;
  const semantic = (row.semantic_score ?? 0) > 0;
  const fields = row.matched_fields ?? [];
  const keyword = fields.length > 0;
  if (semantic && keyword) {
    const label = "Hybrid result";
    return { kind: "both", letter: "H", label, title: `${label} - Sonic similarity + Keyword: ${fields.join(", ")}` };
  }
  if (semantic) return { kind: "semantic", letter: "S", label: "Sonic result", title: "Sonic result - Sonic similarity" };
  if (keyword) {
    const label = "Keyword result";
    return { kind: "keyword", letter: "K", label, title: `${label} - Keyword: ${fields.join(", ")}` };
  }
  return null;
}

export const favoriteStarTitle = (favorite: boolean) =>
  favorite ? "Remove from Favorites (F)" : "Add to Favorites (F)";

export type RowBackground = "preview" | "active" | "heard" | "focus" | "none";

/** The background a row shows, by precedence. */
export function rowBackground(s: { preview: boolean; active: boolean; heard: boolean; focused: boolean }): RowBackground {
  if (s.preview) return "preview";
  if (s.active) return "active";
  if (s.heard) return "heard";
  if (s.focused) return "focus";
  return "none";
}

/** The play button pauses the active row when the root handles play-pause; elsewhere it selects. */
export const playButtonAction = (isActive: boolean, hasPlayPause: boolean): "playPause" | "select" =>
  isActive && hasPlayPause ? "playPause" : "select";

export const SELECTION_CHANGED_TEXT = "The selection changed - drag cancelled";

/** The message of a drag whose rendering failed. */
export function dragFailureText(error: unknown, count: number): string {
  return `${exportErrorText(error)} - ${count > 1 ? `drag of ${count} sounds cancelled` : "drag cancelled"}`;
}

// ---------------------------------------------------------------------------
// Multi-selection

export interface Selection {
  picked: ReadonlySet<number>;
  range: ReadonlySet<number>;
  anchorId: number | null;
}

export const EMPTY_SELECTION: Selection = Object.freeze({ picked: new Set<number>(), range: new Set<number>(), anchorId: null });

export function selectionMembers(s: Selection): Set<number> {
  return new Set([...s.picked, ...s.range]);
}

export const isSelected = (s: Selection, id: number) => s.picked.has(id) || s.range.has(id);

export const selectOnly = (id: number): Selection => ({ picked: new Set([id]), range: new Set(), anchorId: id });

export function toggleSelected(s: Selection, id: number): Selection {
  if (isSelected(s, id)) {
    const picked = new Set(s.picked);
    const range = new Set(s.range);
    picked.delete(id);
    range.delete(id);
    return { picked, range, anchorId: s.anchorId };
  }
  return { picked: new Set([...s.picked, id]), range: s.range, anchorId: s.anchorId };
}

export function extendSelection(s: Selection, rows: readonly Pick<ResultRow, "id">[], index: number): Selection {
  const row = rows[index];
  if (!row) return s;
  const anchorIndex = s.anchorId === null ? -1 : rows.findIndex((r) => r.id === s.anchorId);
  if (anchorIndex < 0) return { picked: new Set([...s.picked, row.id]), range: new Set(), anchorId: row.id };
  const [from, to] = anchorIndex <= index ? [anchorIndex, index] : [index, anchorIndex];
  return { picked: s.picked, range: new Set(rows.slice(from, to + 1).map((r) => r.id)), anchorId: s.anchorId };
}

export function extendSelectionFrom(
  s: Selection,
  rows: readonly Pick<ResultRow, "id">[],
  fallbackIndex: number,
  index: number,
): Selection {
  let base = s;
  const anchored = s.anchorId !== null && rows.some((r) => r.id === s.anchorId);
  if (!anchored && rows[fallbackIndex]) base = { ...s, anchorId: rows[fallbackIndex].id };
  return extendSelection(base, rows, index);
}

export function pruneSelection(s: Selection, rows: readonly Pick<ResultRow, "id">[]): Selection {
  const present = new Set(rows.map((r) => r.id));
  const keep = (set: ReadonlySet<number>) => [...set].every((id) => present.has(id));
  const anchorOk = s.anchorId === null || present.has(s.anchorId);
  if (keep(s.picked) && keep(s.range) && anchorOk) return s;
  return {
    picked: new Set([...s.picked].filter((id) => present.has(id))),
    range: new Set([...s.range].filter((id) => present.has(id))),
    anchorId: anchorOk ? s.anchorId : null,
  };
}

/** The selected rows in list order; null below two; "stale" when some left the list. */
export function selectedRowsInOrder<R extends Pick<ResultRow, "id">>(
  selected: ReadonlySet<number>,
  rows: readonly R[],
): R[] | "stale" | null {
  if (selected.size < 2) return null;
  const inList = rows.filter((r) => selected.has(r.id));
  return inList.length === selected.size ? inList : "stale";
}

// ---------------------------------------------------------------------------
// Keyboard focus and heard marks

/** The focused row survives a change of rows only where the same file stays at its index. */
export function focusAfterRowsChange(
  focused: number | null,
  before: readonly Pick<ResultRow, "id">[],
  after: readonly Pick<ResultRow, "id">[],
): number | null {
  return focused !== null && before[focused] && after[focused] && before[focused].id === after[focused].id ? focused : null;
}

/** In fast preview a row counts as heard after this many seconds of its playback. */
export function heardAfterSeconds(durationSeconds: number): number {
  return Math.min(0.6, 0.35 * Math.max(0, durationSeconds));
}

// ---------------------------------------------------------------------------
// Press and hold

export const HOLD_MS = 160;
export const MOVE_TOLERANCE_PX = 6;

export interface PressModifiers {
  shift: boolean;
  /** Command or Control. */
  toggle: boolean;
}

export interface PressCallbacks<R> {
  onTempPreview(row: R): void;
  onEndTempPreview(): void;
  onPreview(row: R, index: number): void;
  onExtendSelect(row: R, index: number): void;
  onToggleSelect(row: R, index: number): void;
}

/**
 * A primary-button press on a row: held 160 ms without moving it previews
 * the row until release; a quick click without movement selects (with shift
 * extends, with command or control toggles).
 */
export function createPressTracker<R>(callbacks: PressCallbacks<R>, timers: Timers = browserTimers) {
  let press: {
    row: R;
    index: number;
    x: number;
    y: number;
    moved: boolean;
    previewing: boolean;
    timer: unknown;
  } | null = null;
  let lastClicked: number | null = null;

  const far = (x: number, y: number) => press !== null && Math.hypot(x - press.x, y - press.y) > MOVE_TOLERANCE_PX;

  function clearTimer(): void {
    if (press && press.timer !== null) timers.clearTimeout(press.timer);
    if (press) press.timer = null;
  }

  function endPreview(): void {
    if (press?.previewing) {
      press.previewing = false;
      callbacks.onEndTempPreview();
    }
  }

  /** Ends the press without acting (release elsewhere, cancel, another button, unmount). */
  function end(): void {
    if (!press) return;
    clearTimer();
    endPreview();
    press = null;
  }

  return {
    down(row: R, index: number, x: number, y: number, mods: PressModifiers): void {
      end();
      press = { row, index, x, y, moved: false, previewing: false, timer: null };
      if (!mods.shift && !mods.toggle) {
        const current = press;
        current.timer = timers.setTimeout(() => {
          current.timer = null;
          if (press === current && !current.moved) {
            current.previewing = true;
            callbacks.onTempPreview(current.row);
          }
        }, HOLD_MS);
      }
    },
    move(x: number, y: number): void {
      if (!press || press.moved || !far(x, y)) return;
      press.moved = true;
      clearTimer();
      endPreview();
    },
    /** Release on the row (`onButton`: on one of its buttons). */
    up(x: number, y: number, mods: PressModifiers, onButton = false): void {
      if (!press) return;
      const p = press;
      if (p.previewing) {
        end();
        return;
      }
      const moved = p.moved || far(x, y);
      end();
      if (onButton || moved) return;
      if (mods.shift) callbacks.onExtendSelect(p.row, p.index);
      else if (mods.toggle) callbacks.onToggleSelect(p.row, p.index);
      else {
        lastClicked = p.index;
        callbacks.onPreview(p.row, p.index);
      }
    },
    /** A drag of the row began: the press counts as moved. */
    dragStarted(): void {
      if (!press) return;
      press.moved = true;
      clearTimer();
      endPreview();
    },
    end,
    active: () => press !== null,
    previewing: () => press?.previewing ?? false,
    lastClickedIndex: () => lastClicked,
  };
}
