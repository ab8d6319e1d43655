// The rows of the current browse or search, and the pointer gestures on
// them: click to preview, hold to peek, double-click to open, shift and
// command/control clicks for the multi-selection, and dragging sounds out.
// Only the rows in view (and a few around them) are drawn; the others keep
// their space, so scrolling and paging behave as if every row were there.

import { memo, useEffect, useMemo, useRef, useState, type CSSProperties, type RefObject } from "react";
import { useRowWindow } from "../hooks/useRowWindow";
import { traceResultRows } from "../lib/automationTrace";
import { unavailableBadge } from "../lib/playbackErrorTable";
import {
  createPressTracker,
  DENSITIES,
  dragFailureText,
  favoriteStarTitle,
  formatChannels,
  formatDuration,
  formatSampleRate,
  matchBadge,
  playButtonAction,
  rowBackground,
  rowName,
  rowPathLine,
  selectedRowsInOrder,
  SELECTION_CHANGED_TEXT,
  type Density,
} from "../lib/resultRows";
import { isFavorite, libraryLabels as labelsOf, type FavoritesState, type PathDisplay } from "../lib/scopeHelpers";
import type { ResultRow } from "../lib/sidecarTypes";
import type { StarFailure } from "../services/favoriteActions";
import type { CopyStatus, TransferProgress, TransferService } from "../services/transferService";
import { Check, Copy, Pause, Play, Star } from "./icons";
import { StarFailureNote } from "./StarFailureNote";

export type RowTransfers = Pick<
  TransferService,
  | "copyRowButton"
  | "newGesture"
  | "beginDragSession"
  | "addDragPaths"
  | "clearDragSession"
  | "setDragActive"
  | "renderRowsForTransfer"
  | "dragOut"
  | "postFailure"
  | "postTransferMessage"
>;

export interface ResultsListProps {
  results: ResultRow[];
  activeFileId?: number | null;
  previewFileId?: number | null;
  isPlaying?: boolean;
  isBrowsing?: boolean;
  focusedIndex?: number | null;
  scrollContainerRef?: RefObject<HTMLElement>;
  libraryPaths?: string[];
  pathDisplay?: PathDisplay;
  auditionedIds?: ReadonlySet<number>;
  unavailableSources?: ReadonlyMap<number, string>;
  favorites?: FavoritesState | null;
  /** The sound whose star change was not saved, and what its star says of it. */
  starFailure?: StarFailure | null;
  onCloseStarFailure?: () => void;
  density?: Density;
  selectedIds?: ReadonlySet<number>;
  multiTransferPitchRate?: boolean;
  transfers?: RowTransfers | null;
  dragImagePath?: string;
  onSelect(row: ResultRow): void;
  onPreview(row: ResultRow, index: number): void;
  onActivate(row: ResultRow, index: number): void;
  onTempPreview(row: ResultRow): void;
  onEndTempPreview(): void;
  onPlayPause?: () => void;
  onToggleFavorite?: (row: ResultRow) => void;
  onToggleSelect(row: ResultRow, index: number): void;
  onExtendSelect(row: ResultRow, index: number): void;
  onCollapseSelect?: (row: ResultRow, index: number) => void;
  onTransferProgress?: (progress: TransferProgress | null) => void;
  onRowContextMenu?: (row: ResultRow, event: React.MouseEvent) => void;
}

const DEFAULT_DISPLAY: PathDisplay = { sourcePaths: {}, sep: "/" };
const EMPTY_IDS: ReadonlySet<number> = new Set();
const EMPTY_MAP: ReadonlyMap<number, string> = new Map();

/** The element id of a row, named by the list's aria-activedescendant while the keys move through it. */
export const rowDomId = (fileId: number) => `sonvex-result-${fileId}`;

const isButtonTarget = (target: EventTarget | null) =>
  target instanceof Element && target.closest("button, [data-row-button]") !== null;

export function ResultsList(props: ResultsListProps) {
  const {
    results,
    activeFileId = null,
    previewFileId = null,
    isPlaying = false,
    isBrowsing = false,
    focusedIndex = null,
    libraryPaths = [],
    pathDisplay = DEFAULT_DISPLAY,
    auditionedIds = EMPTY_IDS,
    unavailableSources = EMPTY_MAP,
    favorites = null,
    starFailure = null,
    density = "compact",
    selectedIds = EMPTY_IDS,
  } = props;

  // Handlers read the newest props through a ref so rows keep stable callbacks.
  const latest = useRef(props);
  latest.current = props;
  const [pointerSuppressed, setPointerSuppressed] = useState(false);
  const rowEls = useRef(new Map<number, HTMLElement>());
  const listRef = useRef<HTMLDivElement>(null);
  const drawn = useRowWindow(results.length, props.scrollContainerRef, listRef, DENSITIES[density]);
  const { reveal } = drawn;

  const tracker = useMemo(
    () =>
      createPressTracker<ResultRow>({
        onTempPreview: (row) => latest.current.onTempPreview(row),
        onEndTempPreview: () => latest.current.onEndTempPreview(),
        onPreview: (row, i) => latest.current.onPreview(row, i),
        onExtendSelect: (row, i) => latest.current.onExtendSelect(row, i),
        onToggleSelect: (row, i) => latest.current.onToggleSelect(row, i),
      }),
    [],
  );

  useEffect(() => {
    const end = () => tracker.end();
    window.addEventListener("pointerup", end);
    window.addEventListener("pointercancel", end);
    return () => {
      window.removeEventListener("pointerup", end);
      window.removeEventListener("pointercancel", end);
      tracker.end();
    };
  }, [tracker]);

  // Keyboard focus: hide hover until the mouse moves, and keep the row in view.
  useEffect(() => {
    if (focusedIndex === null) return;
    if (focusedIndex !== tracker.lastClickedIndex()) {
      setPointerSuppressed(true);
      // The keys moved into the list: the list takes focus, so screen readers announce the row
      // it names as active. Focus held by anything else stays where it is.
      const active = document.activeElement;
      if (!active || active === document.body) listRef.current?.focus({ preventScroll: true });
    }
    const el = rowEls.current.get(focusedIndex);
    // A row that is not drawn is out of view: scroll to where it is, which draws it.
    if (!el) {
      reveal(focusedIndex);
      return;
    }
    const box = latest.current.scrollContainerRef?.current;
    if (!box || typeof el.scrollIntoView !== "function") return;
    const r = el.getBoundingClientRect();
    const b = box.getBoundingClientRect();
    if (r.top < b.top || r.bottom > b.bottom) el.scrollIntoView({ block: "nearest" });
  }, [focusedIndex, tracker, reveal]);

  useEffect(() => {
    traceResultRows(() => results.map(rowName));
  }, [results]);

  const labels = useMemo(() => labelsOf(libraryPaths, pathDisplay.sourcePaths), [libraryPaths, pathDisplay]);
  const multi = selectedIds.size > 1;

  const startDrag = async (row: ResultRow, index: number) => {
    const p = latest.current;
    const t = p.transfers;
    if (!t) return;
    tracker.dragStarted();
    let rows: ResultRow[] = [row];
    const inSelection = p.selectedIds?.has(row.id) ?? false;
    if (inSelection && (p.selectedIds?.size ?? 0) > 1) {
      const ordered = selectedRowsInOrder(p.selectedIds!, p.results);
      if (ordered === "stale") {
        t.postFailure(SELECTION_CHANGED_TEXT);
        return;
      }
      if (ordered) rows = ordered;
    }
    t.beginDragSession(rows);
    t.setDragActive(true);
    if (!inSelection) p.onCollapseSelect?.(row, index);
    const gesture = t.newGesture();
    let released = false;
    const release = () => {
      released = true;
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && release();
    window.addEventListener("pointerup", release, true);
    window.addEventListener("pointercancel", release, true);
    window.addEventListener("keydown", onKey, true);
    const unhook = () => {
      window.removeEventListener("pointerup", release, true);
      window.removeEventListener("pointercancel", release, true);
      window.removeEventListener("keydown", onKey, true);
    };
    const closeSession = () => {
      t.clearDragSession();
      t.setDragActive(false);
      p.onTransferProgress?.(null);
    };
    let paths: string[];
    try {
      paths = await t.renderRowsForTransfer(rows, {
        gesture,
        onProgress: rows.length > 1 ? (pr: TransferProgress) => p.onTransferProgress?.(pr) : undefined,
        applyPitchRateToSet: p.multiTransferPitchRate ?? true,
      });
    } catch (error) {
      unhook();
      closeSession();
      if (gesture.isCurrent()) t.postTransferMessage(gesture.token, dragFailureText(error, rows.length), false);
      return;
    }
    unhook();
    if (released || !gesture.isCurrent()) {
      closeSession();
      return;
    }
    p.onTransferProgress?.(null);
    t.addDragPaths(paths);
    try {
      await t.dragOut(paths, p.dragImagePath ?? "", gesture);
    } catch {
      if (gesture.isCurrent()) console.warn("[sonvex-export] native drag did not start");
    }
    t.setDragActive(false);
  };

  if (results.length === 0) return null;
  const tokens = DENSITIES[density];
  const { start, end } = drawn.window;
  const shown = results.slice(start, end).map((row, i) => [row, start + i] as const);

  return (
    <div
      ref={listRef}
      className={"sonvex-results" + (pointerSuppressed ? " is-pointer-suppressed" : "")}
      data-density={density}
      data-sonvex-results
      role="listbox"
      aria-label="Results"
      aria-multiselectable
      aria-activedescendant={focusedIndex !== null && results[focusedIndex] ? rowDomId(results[focusedIndex].id) : undefined}
      tabIndex={-1}
      style={
        {
          "--row-gap": `${tokens.listGap}px`,
          paddingTop: drawn.padding.top,
          paddingBottom: drawn.padding.bottom,
        } as CSSProperties
      }
      onMouseMove={() => pointerSuppressed && setPointerSuppressed(false)}
    >
      {shown.map(([row, index]) => (
        <ResultRowView
          key={row.id}
          row={row}
          index={index}
          density={density}
          pathLine={rowPathLine(row, labels, pathDisplay)}
          badgeBrowsing={isBrowsing}
          active={row.id === activeFileId}
          preview={row.id === previewFileId}
          playing={isPlaying && row.id === activeFileId}
          focused={index === focusedIndex}
          heard={auditionedIds.has(row.id)}
          selected={multi && selectedIds.has(row.id)}
          unavailable={unavailableSources.get(row.id) ?? null}
          favorite={favorites ? isFavorite(row, favorites) : false}
          starFailure={starFailure?.filePath === row.file_path ? starFailure.text : null}
          listProps={latest}
          tracker={tracker}
          registerEl={(el) => {
            if (el) rowEls.current.set(index, el);
            else rowEls.current.delete(index);
          }}
          onDragOut={() => void startDrag(row, index)}
        />
      ))}
    </div>
  );
}

interface RowViewProps {
  row: ResultRow;
  index: number;
  density: Density;
  pathLine: string;
  badgeBrowsing: boolean;
  active: boolean;
  preview: boolean;
  playing: boolean;
  focused: boolean;
  heard: boolean;
  selected: boolean;
  unavailable: string | null;
  favorite: boolean;
  starFailure: string | null;
  listProps: { current: ResultsListProps };
  tracker: ReturnType<typeof createPressTracker<ResultRow>>;
  registerEl: (el: HTMLElement | null) => void;
  onDragOut: () => void;
}

const ResultRowView = memo(function ResultRowView(p: RowViewProps) {
  const { row, index } = p;
  const [copyStatus, setCopyStatus] = useState<CopyStatus>("idle");
  const copyToken = useRef<number | null>(null);
  const badge = matchBadge(row, p.badgeBrowsing);
  const unavailable = p.unavailable ? unavailableBadge(p.unavailable) : null;
  const bg = rowBackground({ preview: p.preview, active: p.active, heard: p.heard, focused: p.focused });
  const tokens = DENSITIES[p.density];
  const mods = (e: React.PointerEvent | React.MouseEvent) => ({ shift: e.shiftKey, toggle: e.metaKey || e.ctrlKey });
  const list = () => p.listProps.current;

  return (
    <div
      ref={p.registerEl}
      id={rowDomId(row.id)}
      role="option"
      aria-selected={p.active || p.selected}
      className={`sonvex-row bg-${bg}`}
      data-file-id={row.id}
      data-active={p.active || undefined}
      data-focused={p.focused || undefined}
      data-selected={p.selected || undefined}
      data-auditioned={p.heard || undefined}
      data-preview={p.preview || undefined}
      data-unavailable={p.unavailable ? true : undefined}
      draggable
      style={
        {
          padding: `${tokens.padY}px ${tokens.padX}px`,
          gap: `${tokens.gap}px`,
        } as CSSProperties
      }
      onPointerDown={(e) => {
        if (e.button !== 0) {
          p.tracker.end();
          return;
        }
        if (isButtonTarget(e.target)) return;
        p.tracker.down(row, index, e.clientX, e.clientY, mods(e));
      }}
      onPointerMove={(e) => p.tracker.move(e.clientX, e.clientY)}
      onPointerUp={(e) => {
        e.stopPropagation();
        p.tracker.up(e.clientX, e.clientY, mods(e), isButtonTarget(e.target) && !p.tracker.previewing());
      }}
      onDoubleClick={(e) => {
        if (isButtonTarget(e.target) || e.shiftKey || e.metaKey || e.ctrlKey || e.altKey) return;
        list().onActivate(row, index);
      }}
      onDragStart={(e) => {
        e.preventDefault();
        p.onDragOut();
      }}
      onContextMenu={(e) => {
        const handler = list().onRowContextMenu;
        if (handler) {
          e.preventDefault();
          handler(row, e);
        }
      }}
    >
      <button
        type="button"
        className="sonvex-row-play"
        style={{ width: tokens.playButton, height: tokens.playButton }}
        aria-label={p.playing ? "Pause" : "Play"}
        data-playing={p.playing || undefined}
        onClick={() => {
          const l = list();
          if (playButtonAction(p.active, !!l.onPlayPause) === "playPause") l.onPlayPause!();
          else l.onSelect(row);
        }}
      >
        {p.playing ? <Pause size={tokens.iconSize + 2} weight="fill" /> : <Play size={tokens.iconSize + 2} weight="fill" />}
      </button>
      <div className="sonvex-row-main">
        <div className={`sonvex-row-name size-${tokens.nameSize}`}>
          <span className="sonvex-row-name-text">{rowName(row)}</span>
          {badge && (
            <span className={`sonvex-badge is-${badge.kind}`} role="img" aria-label={badge.label} title={badge.title}>
              {badge.letter}
            </span>
          )}
          {unavailable && (
            <span className="sonvex-unavailable-badge" title={unavailable.title}>
              {unavailable.label}
            </span>
          )}
        </div>
        <div className="sonvex-row-path font-mono">{p.pathLine}</div>
      </div>
      <div className="sonvex-row-stats font-mono" style={{ gap: `${tokens.statsGap}px` }}>
        <span>{formatSampleRate(row.sample_rate)}</span>
        <span>{formatChannels(row.channels)}</span>
        <span className="sonvex-row-duration">{formatDuration(row.duration_seconds)}</span>
      </div>
      <div className="sonvex-row-tools">
        {list().transfers && (
          <button
            type="button"
            className={"sonvex-row-tool sonvex-row-copy" + (copyStatus === "done" ? " is-done" : "")}
            title="Copy to clipboard"
            aria-label="Copy to clipboard"
            disabled={copyStatus === "copying"}
            onClick={() => void list().transfers!.copyRowButton(row, setCopyStatus, copyToken)}
          >
            {copyStatus === "done" ? <Check size={13} /> : <Copy size={13} />}
          </button>
        )}
        {list().onToggleFavorite && (
          <span className="sonvex-star-wrap">
            <button
              type="button"
              className={
                "sonvex-row-tool sonvex-row-star" + (p.favorite ? " is-favorite" : "") + (p.starFailure ? " is-failed" : "")
              }
              title={favoriteStarTitle(p.favorite)}
              aria-label={favoriteStarTitle(p.favorite)}
              aria-pressed={p.favorite}
              onClick={() => list().onToggleFavorite!(row)}
            >
              <Star size={13} weight={p.favorite ? "fill" : "regular"} />
            </button>
            {p.starFailure && <StarFailureNote text={p.starFailure} side="below" onClose={() => list().onCloseStarFailure?.()} />}
          </span>
        )}
      </div>
    </div>
  );
});
