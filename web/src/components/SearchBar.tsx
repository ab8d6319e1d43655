// The block above the results: blend between keyword and sonic search, NOT
// hints, search-within lock, shuffle, result count, the query field that also
// takes dropped audio files, and the chip row under it. It keeps only the text
// being typed and its menus; everything else comes from the search controller.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from "react";
import { chordLabel, isMacPlatform } from "../lib/keyboardMap";
import { filterChips, type PropertyFilters } from "../lib/propertyFilters";
import { chipLabelHidden, chipRowOverflows, type ChipRowItem } from "../lib/queryChips";
import { capQuery, queryCapText, type QueryCap } from "../lib/queryLimits";
import { triggerTitle } from "../lib/tooltips";
import {
  createQueryDebounce,
  draggedResultName,
  digitsOnly,
  isAudioDropFile,
  isCompactBar,
  layerBadgeTitle,
  lockButtonTitle,
  lockOptionsTitle,
  notHints,
  parseBlendPercent,
  reRollTitle,
  RESULT_COUNT_CHOICES,
  CHIP_LABEL_COLLAPSE_PX,
  resultCountTitle,
  showsExampleBox,
  shuffleTitle,
} from "../lib/searchBarRules";
import { FilterPopover } from "./FilterPopover";
import { WithinChip } from "./WithinChip";
import { ArrowsClockwise, CaretDown, LockSimple, MagnifyingGlass, Shuffle, X } from "./icons";
import { Kbd } from "./Kbd";

export interface ExclusionChip {
  key: string;
  label: string;
  onLift: () => void;
}

export interface SearchBarProps {
  query: string;
  onQueryChange: (text: string) => void;
  onAudioDrop: (file: File) => void;
  onClear: () => void;
  loading: boolean;
  isSearching: boolean;
  audioFileName: string | null;
  audioEngineWarming: boolean;
  searchError: string | null;
  resultLimit: number;
  onResultLimitChange: (limit: number) => void;
  alpha: number;
  onAlphaChange: (alpha: number) => void;
  inputRef?: RefObject<HTMLInputElement>;
  dropZoneRef?: RefObject<HTMLDivElement>;
  scopeLabel: string | null;
  onClearScope: () => void;
  exclusionChips?: ExclusionChip[];
  exclusionsAtCap?: boolean;
  isLocked: boolean;
  lockLabels: string[];
  onPushLock: () => void;
  onPopLock: () => void;
  onReleaseLock: () => void;
  onJumpToLock: (index: number) => void;
  randomize: boolean;
  onToggleRandomize: () => void;
  onReRoll: () => void;
  /** The property filters, and where a changed record goes (null: no filter). */
  filters?: PropertyFilters | null;
  onFiltersChange?: (filters: PropertyFilters | null) => void;
  auditionedCount: number;
  onClearAuditioned: () => void;
  fastPreview: boolean;
  onToggleFastPreview: () => void;
  selectionCount: number;
  transferProgress: { done: number; total: number } | null;
  /** A result row being dragged from the list: its id and relative path, or null. */
  draggedRow?: () => { id: number; relative_path: string } | null;
  /** Subscribes to the list's drag activity. */
  onDragActivity?: (listener: (active: boolean) => void) => () => void;
  /** The bytes of a library file, for a result row dropped on the field. */
  fetchFileBytes?: (fileId: number) => Promise<Response>;
}

const mac = typeof navigator !== "undefined" && isMacPlatform(navigator.platform ?? "", navigator.userAgent ?? "");

export function SearchBar(p: SearchBarProps) {
  const [text, setText] = useState(p.query);
  const onChangeRef = useRef(p.onQueryChange);
  onChangeRef.current = p.onQueryChange;
  const debounce = useMemo(() => createQueryDebounce((t) => onChangeRef.current(t)), []);
  const [dragOver, setDragOver] = useState(false);
  const [lockMenu, setLockMenu] = useState(false);
  const [limitMenu, setLimitMenu] = useState(false);
  const [percentEdit, setPercentEdit] = useState<string | null>(null);
  const [compact, setCompact] = useState(false);
  const controlsRef = useRef<HTMLDivElement>(null);
  const lockButtonRef = useRef<HTMLButtonElement>(null);
  const lockOptionsRef = useRef<HTMLButtonElement>(null);
  const limitButtonRef = useRef<HTMLButtonElement>(null);
  const ownInput = useRef<HTMLInputElement>(null);
  const inputRef = p.inputRef ?? ownInput;

  useEffect(() => () => debounce.dispose(), [debounce]);

  // The controller's query wins when it moves elsewhere (history, clear, restore).
  useEffect(() => {
    if (debounce.syncQuery(p.query)) setText(p.query);
  }, [p.query, debounce]);

  useEffect(() => {
    if (p.audioFileName !== null) {
      debounce.clear();
      setText("");
    }
  }, [p.audioFileName, debounce]);

  useLayoutEffect(() => {
    const el = controlsRef.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => setCompact(isCompactBar(el.clientWidth)));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // The "Scope:" and "Excluded:" labels give way when the chips, shrunk as far
  // as they go, still do not fit the row.
  const chipsLeftRef = useRef<HTMLDivElement>(null);
  const [rowLabelsHidden, setRowLabelsHidden] = useState(false);
  const propertyChips = filterChips(p.filters);
  const chipsKey = JSON.stringify([
    p.scopeLabel,
    p.exclusionChips?.map((c) => c.key),
    p.exclusionsAtCap,
    p.isLocked,
    p.lockLabels,
    propertyChips.map((c) => c.key + c.label),
  ]);
  useLayoutEffect(() => {
    const row = chipsLeftRef.current;
    if (!row) return;
    const run = () => setRowLabelsHidden(measureChipRow(row));
    run();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(run);
    ro.observe(row);
    for (const child of Array.from(row.children)) ro.observe(child);
    return () => ro.disconnect();
  }, [chipsKey]);

  useEffect(() => {
    if (lockMenu && (!p.isSearching || p.lockLabels.length === 0)) setLockMenu(false);
  }, [lockMenu, p.isSearching, p.lockLabels.length]);

  const example = showsExampleBox(p.audioFileName, p.lockLabels);
  const hints = example ? null : notHints(text);
  const blendPercent = example ? 100 : Math.round(p.alpha * 100);
  const layers = p.lockLabels.length;
  const lockOptionsOn = p.isSearching && layers > 0;
  const lockMenuItems: [string, string, () => void][] = [
    ["Release current term", "popLock", p.onPopLock],
    ["Release all", "releaseAllLocks", p.onReleaseLock],
    ["Lock again", "lockWithin", p.onPushLock],
  ];

  // The field stops at the service's caps and says which one it reached, for as long as the text stays there.
  const [capped, setCapped] = useState<{ text: string; cap: QueryCap } | null>(null);
  const cap = !example && capped?.text === text ? capped.cap : null;
  const change = (value: string) => {
    const fitted = capQuery(value);
    setCapped(fitted.capped ? { text: fitted.text, cap: fitted.capped } : null);
    setText(fitted.text);
    debounce.change(fitted.text);
  };

  const commitPercent = () => {
    if (percentEdit !== null) {
      const v = parseBlendPercent(percentEdit);
      if (v !== null) p.onAlphaChange(v);
    }
    setPercentEdit(null);
  };

  const [rowDragging, setRowDragging] = useState(false);
  const { onDragActivity } = p;
  useEffect(() => onDragActivity?.(setRowDragging), [onDragActivity]);

  const onDrop = (e: React.DragEvent) => {
    e.preventDefault();
    setDragOver(false);
    const file = e.dataTransfer.files?.[0];
    if (file && isAudioDropFile(file)) {
      p.onAudioDrop(file);
      return;
    }
    // A result row dropped on the field searches by its sound.
    const row = p.draggedRow?.();
    if (!row || !p.fetchFileBytes) return;
    p.fetchFileBytes(row.id).then(
      async (res) => {
        if (!res.ok) return;
        const blob = await res.blob();
        p.onAudioDrop(new File([blob], draggedResultName(row.relative_path), { type: res.headers.get("content-type") ?? blob.type }));
      },
      () => {
        // A failed fetch changes nothing.
      },
    );
  };

  const canClear = p.isSearching || layers > 0 || text !== "";

  return (
    <div className="sonvex-searchbar">
      <div className="sonvex-searchbar-controls" ref={controlsRef}>
        <div className="sonvex-blend">
          {!compact && <span className="sonvex-label">Search Mode:</span>}
          <button
            type="button"
            className="sonvex-text-button"
            disabled={example}
            title={`Snap to keyword-only search (${mac ? "⌘1" : "Ctrl+1"})`}
            onClick={() => p.onAlphaChange(0)}
          >
            Keyword
          </button>
          <input
            type="range"
            className="sonvex-mode-slider sonvex-blend-slider"
            aria-label="Search blend"
            min={0}
            max={100}
            value={blendPercent}
            disabled={example}
            title={
              example
                ? "Audio similarity search is always 100% sonic"
                : `Blend keyword ↔ sonic (${mac ? "⌘1/⌘2/⌘3" : "Ctrl+1/2/3"} select keyword / hybrid / sonic)`
            }
            onChange={(e) => p.onAlphaChange(Number(e.target.value) / 100)}
          />
          <button
            type="button"
            className="sonvex-text-button"
            disabled={example}
            title={`Snap to sonic-only search (${mac ? "⌘3" : "Ctrl+3"})`}
            onClick={() => p.onAlphaChange(1)}
          >
            Sonic
          </button>
          {percentEdit === null ? (
            <button
              type="button"
              className={"sonvex-percent font-mono" + (blendPercent === 0 || example ? " is-muted" : "")}
              disabled={example}
              title={
                example
                  ? "Audio similarity search is always 100% sonic"
                  : "Weight given to sonic similarity vs keyword. Click to type a percentage."
              }
              onClick={() => setPercentEdit(String(blendPercent))}
            >
              {blendPercent}%
            </button>
          ) : (
            <input
              className="sonvex-percent-edit font-mono"
              aria-label="Sonic weight percentage"
              title="Weight given to sonic similarity vs keyword."
              autoFocus
              value={percentEdit}
              onChange={(e) => setPercentEdit(digitsOnly(e.target.value))}
              onBlur={commitPercent}
              onKeyDown={(e) => {
                if (e.key === "Enter") commitPercent();
                else if (e.key === "Escape") {
                  e.stopPropagation();
                  setPercentEdit(null);
                }
              }}
            />
          )}
        </div>
        <div className="sonvex-not-hints" title={hints?.tooltip || undefined}>
          {cap && <span className="text-sonvex-orange">{queryCapText(cap)}</span>}
          {cap && (hints?.exclusions || hints?.suggestions) && " · "}
          {hints?.exclusions && <span className="text-sonvex-orange">{hints.exclusions}</span>}
          {hints?.exclusions && hints?.suggestions && " · "}
          {hints?.suggestions && <span className="text-sonvex-orange">{hints.suggestions}</span>}
        </div>
        <div className="sonvex-searchbar-tools">
          {p.onFiltersChange && (
            <FilterPopover filters={p.filters ?? null} onChange={p.onFiltersChange} compact={compact} />
          )}
          <div
            className="sonvex-lock-group"
            onContextMenu={(e) => {
              if (layers > 0 && p.isSearching) {
                e.preventDefault();
                setLockMenu(true);
              }
            }}
          >
            <button
              ref={lockButtonRef}
              type="button"
              className={"sonvex-icon-button" + (layers > 0 ? " is-on" : "")}
              aria-label="Lock results"
              disabled={!p.isSearching}
              title={lockButtonTitle(p.isSearching, layers, mac)}
              onClick={() => {
                setLockMenu(false);
                p.onPushLock();
              }}
            >
              <LockSimple size={14} />
              {layers > 0 && (
                <span className="sonvex-layer-badge" title={layerBadgeTitle(layers)}>
                  {layers}
                </span>
              )}
            </button>
            <button
              ref={lockOptionsRef}
              type="button"
              className="sonvex-icon-button sonvex-lock-options"
              aria-label="Lock options"
              aria-haspopup="menu"
              aria-expanded={lockMenu}
              disabled={!lockOptionsOn}
              title={triggerTitle(lockOptionsTitle(lockOptionsOn), lockMenu)}
              onClick={() => setLockMenu((o) => !o)}
            >
              <CaretDown size={10} />
            </button>
            {lockMenu && (
              <Menu label="Search-within lock options" onClose={() => setLockMenu(false)} returnFocus={lockOptionsRef}>
                {lockMenuItems.map(([label, action, run]) => (
                  <MenuButton
                    key={label}
                    chord={chordLabel(action)}
                    onClick={() => {
                      setLockMenu(false);
                      lockButtonRef.current?.focus();
                      run();
                    }}
                  >
                    {label}
                  </MenuButton>
                ))}
              </Menu>
            )}
          </div>
          <button
            type="button"
            className={"sonvex-icon-button" + (p.randomize ? " is-on" : "")}
            aria-label="Randomize order"
            aria-pressed={p.randomize}
            title={shuffleTitle(p.randomize, p.isSearching, mac)}
            onClick={p.onToggleRandomize}
          >
            <Shuffle size={14} />
          </button>
          <button
            type="button"
            className="sonvex-icon-button"
            aria-label="Re-roll"
            disabled={!p.randomize}
            title={reRollTitle(p.randomize, mac)}
            onClick={p.onReRoll}
          >
            <ArrowsClockwise size={14} />
          </button>
          <div className="sonvex-limit">
            {!compact && <span className="sonvex-label">Results:</span>}
            <button
              ref={limitButtonRef}
              type="button"
              className="sonvex-limit-button font-mono"
              aria-label="Result count"
              disabled={!p.isSearching}
              title={triggerTitle(resultCountTitle(p.isSearching, p.resultLimit), limitMenu)}
              onClick={() => setLimitMenu((o) => !o)}
            >
              {p.isSearching ? p.resultLimit : ""}
            </button>
            {limitMenu && (
              <Menu label="Result count options" onClose={() => setLimitMenu(false)} returnFocus={limitButtonRef}>
                {RESULT_COUNT_CHOICES.map((n) => (
                  <button
                    key={n}
                    type="button"
                    role="menuitemradio"
                    aria-checked={n === p.resultLimit}
                    className="sonvex-menu-item font-mono"
                    aria-description={`Show up to ${n} results`}
                    onClick={() => {
                      setLimitMenu(false);
                      limitButtonRef.current?.focus();
                      p.onResultLimitChange(n);
                    }}
                  >
                    {n}
                  </button>
                ))}
              </Menu>
            )}
          </div>
        </div>
      </div>

      <div
        ref={p.dropZoneRef}
        className={"sonvex-query" + (dragOver ? " is-drag-over" : rowDragging ? " is-row-dragging" : "")}
        onDragOver={(e) => {
          e.preventDefault();
          setDragOver(true);
        }}
        onDragLeave={() => setDragOver(false)}
        onDrop={onDrop}
        onDoubleClick={() => {
          const input = inputRef.current;
          const selecting =
            input !== null && document.activeElement === input && input.selectionStart !== input.selectionEnd;
          if (selecting || !canClear) return;
          debounce.clear();
          setText("");
          p.onClear();
        }}
      >
        <MagnifyingGlass size={15} className="sonvex-query-icon" />
        {example ? (
          <div className="sonvex-example-box" data-testid="example-box">
            Similar to:{"\u00a0"}
            <strong>{p.audioFileName}</strong>
          </div>
        ) : (
          <input
            ref={inputRef}
            className="sonvex-query-input"
            aria-label="Search"
            placeholder="Describe a sound... or drop an audio file"
            value={text}
            spellCheck={false}
            onChange={(e) => change(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Escape" && debounce.escape(p.query)) {
                setText("");
                e.stopPropagation();
                e.nativeEvent.stopImmediatePropagation();
              }
            }}
          />
        )}
        {p.audioEngineWarming && (
          <div className="sonvex-query-overlay">
            <span className="sonvex-pulse-dot" /> Loading audio similarity engine.. drop the file again in a moment
          </div>
        )}
        {p.searchError && !p.audioEngineWarming && (
          <div className="sonvex-query-overlay is-error" title={"Error: " + p.searchError}>
            Error: {p.searchError}
          </div>
        )}
        {p.loading ? (
          <span className="sonvex-spinner" role="progressbar" aria-label="Searching" />
        ) : (
          p.isSearching && (
            <button
              type="button"
              className="sonvex-text-button sonvex-query-clear"
              title="Clear search and show all files (Esc, or double-click the box)"
              onClick={() => {
                debounce.clear();
                setText("");
                p.onClear();
              }}
            >
              Clear
            </button>
          )
        )}
      </div>

      <div className="sonvex-chips">
        <div className={"sonvex-chips-left" + (rowLabelsHidden ? " is-tight" : "")} ref={chipsLeftRef}>
          {p.scopeLabel && (
            <>
              <span className="sonvex-label sonvex-row-label">Scope:</span>
              <Chip label={p.scopeLabel} title={"Scope: " + p.scopeLabel} removeName={"Clear scope: " + p.scopeLabel} onRemove={p.onClearScope} />
            </>
          )}
          {(p.exclusionChips?.length ?? 0) > 0 && (
            <>
              <span className="sonvex-label sonvex-row-label">Excluded:</span>
              {p.exclusionChips!.map((c) => (
                <Chip
                  key={c.key}
                  tone="orange"
                  label={"-" + c.label}
                  title={`${c.label} is subtracted from search results and the browse listing. No scope reaches into it - the x here, or the tree menu, brings it back.`}
                  removeName={`Include ${c.label} again`}
                  onRemove={c.onLift}
                />
              ))}
              {p.exclusionsAtCap && (
                <span
                  className="sonvex-label text-sonvex-orange"
                  title="No more folders can be excluded until one is lifted. Disable the whole library instead if that is what you want."
                >
                  limit reached
                </span>
              )}
            </>
          )}
          {p.isLocked && layers > 0 && (
            <WithinChip labels={p.lockLabels} onJump={p.onJumpToLock} onRelease={p.onReleaseLock} mac={mac} />
          )}
          {p.onFiltersChange &&
            propertyChips.map((c) => (
              <Chip
                key={c.key}
                label={c.label}
                title={`${c.label} - ${c.title}`}
                removeName={`Remove ${c.label} filter`}
                onRemove={() => p.onFiltersChange?.(c.removed)}
              />
            ))}
          {p.onFiltersChange && propertyChips.length > 1 && <ClearFiltersChip onClear={() => p.onFiltersChange?.(null)} />}
        </div>
        <div className="sonvex-chips-right">
          {(p.transferProgress || p.selectionCount > 1) && (
            <span
              className="sonvex-chip"
              role="status"
              title={
                p.transferProgress
                  ? "Rendering the selected sounds with the current speed and pitch before they leave Sonvex"
                  : "Selected for transfer - drag any one of them, copy, or insert to send all of them"
              }
            >
              {p.transferProgress
                ? `Preparing ${p.transferProgress.done} of ${p.transferProgress.total}`
                : `${p.selectionCount} selected`}
            </span>
          )}
          {p.fastPreview && (
            <Chip
              label="Fast preview"
              title={`While enabled, clicking a result plays it immediately and arrow presses audition the rows they land on. Click (or press ${chordLabel("toggleFastPreview")}) to turn it off.`}
              removeName="Turn off fast preview"
              onRemove={p.onToggleFastPreview}
            />
          )}
          {p.auditionedCount > 0 && (
            <button
              type="button"
              className="sonvex-chip sonvex-heard-chip"
              title="Clear the 'already auditioned' highlight from all results (H)"
              onClick={p.onClearAuditioned}
            >
              Clear {p.auditionedCount} heard
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

/** How the chip row counts its children: chips without their labels, the Within slot at its least width. */
export function chipRowItems(row: HTMLElement): ChipRowItem[] {
  return Array.from(row.children).map((el): ChipRowItem => {
    const width = el.getBoundingClientRect().width;
    if (el.classList.contains("sonvex-within-slot")) {
      return { kind: "shrinking", minWidth: parseFloat((el as HTMLElement).style.minWidth) || 0 };
    }
    const label = el.classList.contains("sonvex-chip") ? el.querySelector(".sonvex-chip-label") : null;
    if (label) return { kind: "chip", width, labelWidth: label.getBoundingClientRect().width };
    return { kind: "fixed", width };
  });
}

function measureChipRow(row: HTMLElement): boolean {
  const gap = parseFloat(getComputedStyle(row).columnGap) || 0;
  return chipRowOverflows(chipRowItems(row), gap, row.getBoundingClientRect().width);
}

/** A chip label hides itself once its box is too narrow to show anything useful of its text. */
function useCollapsingLabel(label: string) {
  const labelRef = useRef<HTMLSpanElement>(null);
  const [labelHidden, setLabelHidden] = useState(false);
  useLayoutEffect(() => {
    const el = labelRef.current;
    if (!el) return;
    const run = () => setLabelHidden(chipLabelHidden(el.clientWidth, el.scrollWidth, CHIP_LABEL_COLLAPSE_PX));
    run();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(run);
    ro.observe(el);
    return () => ro.disconnect();
  }, [label]);
  return { labelRef, labelHidden };
}

function Chip(props: { label: string; title: string; removeName: string; onRemove: () => void; tone?: "orange" }) {
  const { labelRef, labelHidden } = useCollapsingLabel(props.label);
  return (
    <span className={"sonvex-chip" + (props.tone ? ` is-${props.tone}` : "")} title={props.title}>
      <span ref={labelRef} className={"sonvex-chip-label" + (labelHidden ? " is-hidden" : "")}>
        {props.label}
      </span>
      <button
        type="button"
        className="sonvex-chip-x"
        aria-label={props.removeName}
        title={props.removeName}
        onClick={props.onRemove}
      >
        <X size={10} />
      </button>
    </span>
  );
}

/** Clears every property filter; when its text does not fit, only the × shows and the tooltip names it. */
function ClearFiltersChip({ onClear }: { onClear: () => void }) {
  const { labelRef, labelHidden } = useCollapsingLabel("Clear filters");
  return (
    <button
      type="button"
      className="sonvex-chip sonvex-clear-filters"
      aria-label="Clear filters"
      title={labelHidden ? "Clear filters" : "Remove every property filter"}
      onClick={onClear}
    >
      <span ref={labelRef} className={"sonvex-chip-label" + (labelHidden ? " is-hidden" : "")}>
        Clear filters
      </span>
      <X size={10} />
    </button>
  );
}

/** A small menu: Escape or a press outside closes it (Escape returns focus to `returnFocus`); arrows move through its items. */
export function Menu({
  label,
  onClose,
  returnFocus,
  children,
}: {
  label: string;
  onClose: () => void;
  returnFocus?: RefObject<HTMLElement>;
  children: ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    const items = () => Array.from(ref.current?.querySelectorAll<HTMLElement>("button:not([disabled])") ?? []);
    (items().find((b) => b.getAttribute("aria-checked") === "true") ?? items()[0])?.focus();
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) closeRef.current();
    };
    document.addEventListener("mousedown", onDown, true);
    return () => document.removeEventListener("mousedown", onDown, true);
  }, []);
  return (
    <div
      ref={ref}
      className="sonvex-menu"
      role="menu"
      aria-label={label}
      onKeyDown={(e) => {
        if (e.metaKey || e.ctrlKey) return;
        e.stopPropagation();
        if (e.key === "Escape") {
          e.nativeEvent.stopImmediatePropagation();
          closeRef.current();
          returnFocus?.current?.focus();
          return;
        }
        if (e.key === "ArrowDown" || e.key === "ArrowUp") {
          e.preventDefault();
          const list = Array.from(ref.current?.querySelectorAll<HTMLElement>("button:not([disabled])") ?? []);
          const at = list.indexOf(document.activeElement as HTMLElement);
          const next = (at + (e.key === "ArrowDown" ? 1 : -1) + list.length) % list.length;
          list[next]?.focus();
        }
      }}
    >
      {children}
    </div>
  );
}

function MenuButton({ onClick, chord, children }: { onClick: () => void; chord: string; children: ReactNode }) {
  return (
    <button type="button" role="menuitem" className="sonvex-menu-item" onClick={onClick}>
      <span>{children}</span>
      <Kbd chord={chord} />
    </button>
  );
}
