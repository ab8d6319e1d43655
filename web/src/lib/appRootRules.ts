// Pure rules of the application root: which screen shows, how wide the
// sidebar may be, how long a notice stays, and how status alerts are ordered.

import { modelsFaultSummary } from "./healStatus";
import { progressLine, type IndexingProgress } from "./scopeHelpers";

export type Screen = "fault" | "starting" | "setup" | "main";

export interface ScreenInputs {
  faultKnown: boolean;
  sidecarReady: boolean;
  /** The last library status, or null before the first one arrived. */
  status: { file_count?: number | null; is_ingesting?: boolean } | null;
  /** The configured library roots. */
  paths: string[];
}

export function chooseScreen(i: ScreenInputs): Screen {
  if (i.faultKnown) return "fault";
  if (!i.sidecarReady) return "starting";
  if (i.status && (i.status.file_count ?? 0) === 0 && !i.status.is_ingesting && i.paths.length === 0) return "setup";
  return "main";
}

// ---------------------------------------------------------------------------
// Sidebar width

export const SIDEBAR_DEFAULT = 220;
export const SIDEBAR_MIN = 120;
export const SIDEBAR_MAX = 600;
export const MAIN_COLUMN_ROOM = 570;
export const RESIZE_HANDLE = 4;
export const SIDEBAR_WIDTH_KEY = "sonvex-sidebar-width";

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** The stored width, or the default when it is unreadable or out of range. */
export function readSidebarWidth(text: string | null): number {
  if (text === null || text.trim() === "") return SIDEBAR_DEFAULT;
  const n = Number(text);
  return Number.isFinite(n) && n >= SIDEBAR_MIN && n <= SIDEBAR_MAX ? n : SIDEBAR_DEFAULT;
}

/** The widest the sidebar may be in a window of this inner width. */
export function maxSidebarWidth(windowWidth: number): number {
  return clamp(windowWidth - RESIZE_HANDLE - MAIN_COLUMN_ROOM, SIDEBAR_MIN, SIDEBAR_MAX);
}

export function effectiveSidebarWidth(stored: number, windowWidth: number): number {
  return Math.min(stored, maxSidebarWidth(windowWidth));
}

/** The stored width while dragging the handle `dx` pixels from where the drag started. */
export function dragSidebarWidth(startWidth: number, dx: number, windowWidth: number): number {
  return clamp(startWidth + dx, SIDEBAR_MIN, maxSidebarWidth(windowWidth));
}

/** The width the resize handle's keys give: arrows step 10 px (50 with Shift), Home and End go to the ends; null for other keys. */
export function keyedSidebarWidth(width: number, key: string, shift: boolean, windowWidth: number): number | null {
  const step = shift ? 50 : 10;
  const max = maxSidebarWidth(windowWidth);
  switch (key) {
    case "ArrowLeft":
      return clamp(width - step, SIDEBAR_MIN, max);
    case "ArrowRight":
      return clamp(width + step, SIDEBAR_MIN, max);
    case "Home":
      return SIDEBAR_MIN;
    case "End":
      return max;
    default:
      return null;
  }
}

// ---------------------------------------------------------------------------
// Row density

export const DENSITIES = ["spacious", "comfortable", "compact", "dense", "ultra"] as const;
export type Density = (typeof DENSITIES)[number];
export const DEFAULT_DENSITY: Density = "compact";
export const DENSITY_KEY = "sonvex-density";

export function readDensity(text: string | null): Density {
  return (DENSITIES as readonly string[]).includes(text ?? "") ? (text as Density) : DEFAULT_DENSITY;
}

/** One zoom step: -1 towards larger rows, +1 towards smaller; the ends do not wrap. */
export function stepDensity(d: Density, step: -1 | 1): Density {
  const i = DENSITIES.indexOf(d) + step;
  return i >= 0 && i < DENSITIES.length ? DENSITIES[i] : d;
}

// ---------------------------------------------------------------------------
// Notice toast

export const NOTICE_OK_MS = 2500;
export const NOTICE_OTHER_MS = 6000;

export function noticeDuration(ok: boolean): number {
  return ok ? NOTICE_OK_MS : NOTICE_OTHER_MS;
}

// ---------------------------------------------------------------------------
// Status alerts

export const AlertPriority = {
  audioEngineMissing: 6,
  audioEngineGone: 6,
  audioEngineUnresponsive: 7,
  deliveryDiverged: 8,
  outputBusy: 9,
  sourceRefused: 10,
  sourceStalled: 11,
  indexDrift: 12,
  indexDamaged: 12,
  indexRebuilt: 13,
  verificationPaused: 20,
  modelsFault: 30,
  modelsHealProgress: 40,
  clapWarmup: 50,
  sigCoverage: 60,
} as const;

export interface StatusAlert<D = unknown> {
  id: string;
  summary: string;
  priority: number;
  detail?: D;
}

export interface IndexIntegrity {
  status?: "ok" | "drift" | "repairing" | "degraded" | "damaged" | "unwritable";
  sig_missing?: number;
}

export interface IndexDismissals {
  /** The repair banner: drift, damage or an index that cannot be written, and the repair under way. */
  drift: boolean;
  verification: boolean;
  olderIndex: boolean;
}

export type HealPhase = "degraded" | "failed" | string | null;

/** The alerts that come from the index integrity and the models heal, in list order. */
export function indexAndModelAlerts(
  integrity: IndexIntegrity | null | undefined,
  dismissed: IndexDismissals,
  healPhase: HealPhase,
): StatusAlert[] {
  const out: StatusAlert[] = [];
  const st = integrity?.status;
  if (st === "drift" && !dismissed.drift) {
    out.push({ id: "index-drift", summary: "Search index inconsistency", priority: AlertPriority.indexDrift });
  }
  if (st === "damaged" && !dismissed.drift) {
    out.push({ id: "index-damaged", summary: "Search index damaged", priority: AlertPriority.indexDamaged });
  }
  if (st === "unwritable" && !dismissed.drift) {
    out.push({ id: "index-unwritable", summary: "Search index cannot be written", priority: AlertPriority.indexDamaged });
  }
  if (st === "degraded" && !dismissed.verification) {
    out.push({ id: "index-degraded", summary: "Index verification paused", priority: AlertPriority.verificationPaused });
  }
  if (healPhase === "degraded" || healPhase === "failed") {
    out.push({ id: "models-heal-fault", summary: modelsFaultSummary(healPhase), priority: AlertPriority.modelsFault });
  }
  if (st === "ok" && (integrity?.sig_missing ?? 0) > 0 && !dismissed.olderIndex) {
    out.push({ id: "index-sig-missing", summary: "Search index from an older version", priority: AlertPriority.sigCoverage });
  }
  return out;
}

/** The repair item shown on the status line's right while a repair runs. */
export function repairItem(integrity: IndexIntegrity | null | undefined, dismissed: IndexDismissals): StatusAlert | null {
  if (integrity?.status !== "repairing" || dismissed.drift) return null;
  return { id: "index-repair", summary: "Repairing search index", priority: 0 };
}

/**
 * Whether the index was just made whole by a repair, from the integrity of two status reads in a
 * row. Only a repair ends damage, drift or a paused check, so "ok" after one of those is a repair
 * that ended, even one too short for any read to see it under way. An index that could not be
 * written and now can was not repaired.
 */
export function repairEnded(before: IndexIntegrity["status"] | undefined, now: IndexIntegrity["status"] | undefined): boolean {
  return now === "ok" && (before === "repairing" || before === "damaged" || before === "drift" || before === "degraded");
}

/** Sorts by priority, keeping list order among equals; the first entry is the one shown. */
export function orderAlerts<D>(alerts: StatusAlert<D>[]): StatusAlert<D>[] {
  return alerts
    .map((a, i) => [a, i] as const)
    .sort((x, y) => x[0].priority - y[0].priority || x[1] - y[1])
    .map(([a]) => a);
}

// ---------------------------------------------------------------------------
// Right end of the status line: an index repair, else a library removal, else
// the indexing chip.

export type StatusRightEnd = "repair" | "removal" | "chip";

export function statusRightEnd(hasRepair: boolean, hasRemoval: boolean): StatusRightEnd {
  return hasRepair ? "repair" : hasRemoval ? "removal" : "chip";
}

/** How long "All files up to date" stays after an indexing run ends. */
export const UP_TO_DATE_MS = 4000;

/** The indexing chip's text while a run is going. */
export function ingestChipText(stopping: boolean, progress: IndexingProgress | null): string {
  if (stopping) return "Stopping after current batch";
  return (progress && progressLine(progress)) || "Indexing...";
}

/** A file indexing could not read, with the reader's reason. */
export interface UnreadableFile {
  path: string;
  reason: string;
}

/** How many files indexing could not read, and the first of them (the service lists only so many). */
export interface UnreadableFiles {
  count: number;
  files: UnreadableFile[];
}

/** Said at the end of the status line, in place of "All files up to date", while some files could not be read. */
export function unreadableText(count: number): string {
  return count === 1 ? "1 file could not be read" : `${count.toLocaleString()} files could not be read`;
}

/** Under the listed files: how many the service left out, or null when it listed them all. */
export function unlistedText(u: UnreadableFiles): string | null {
  const more = u.count - u.files.length;
  return more > 0 ? `and ${more.toLocaleString()} more` : null;
}

/** Colour of the chip's one-line feedback by its tone. */
export function feedbackToneClass(tone: string): "is-orange" | "is-plain" | "is-green" {
  return tone === "failed" ? "is-orange" : tone === "stopped" ? "is-plain" : "is-green";
}

/**
 * Tracks indexing runs to arm the "All files up to date" feedback: a run that
 * ends arms it, unless its last stage was the keyword pass (that pass reports
 * its own ending line); a run that starts disarms it.
 */
export function createUpToDateWatch() {
  let ingesting = false;
  let lastStage: string | undefined;
  return {
    /** Answers "arm", "disarm" or null (no change) for the latest status. */
    observe(isIngesting: boolean, stage: string | undefined): "arm" | "disarm" | null {
      if (isIngesting) {
        const starting = !ingesting;
        if (starting) lastStage = undefined;
        ingesting = true;
        if (stage) lastStage = stage;
        return starting ? "disarm" : null;
      }
      if (!ingesting) return null;
      ingesting = false;
      return lastStage === "keyword" ? null : "arm";
    },
  };
}

// ---------------------------------------------------------------------------
// Row zoom by Control/Command + wheel

export const ROW_ZOOM_WHEEL_UNITS = 24;
export const ROW_ZOOM_WHEEL_INTERVAL_MS = 150;

/**
 * Sums vertical wheel deltas; once 150 ms have passed since the last step, a
 * sum at or below -24 steps towards larger rows (-1) and one at or above +24
 * towards smaller rows (+1), and the sum starts again from 0.
 */
export function createRowZoomWheel() {
  let sum = 0;
  let lastStep = -Infinity;
  return (deltaY: number, now: number): -1 | 0 | 1 => {
    sum += deltaY;
    if (now - lastStep < ROW_ZOOM_WHEEL_INTERVAL_MS) return 0;
    if (sum <= -ROW_ZOOM_WHEEL_UNITS || sum >= ROW_ZOOM_WHEEL_UNITS) {
      const step = sum < 0 ? -1 : 1;
      sum = 0;
      lastStep = now;
      return step;
    }
    return 0;
  };
}

export const ROW_ZOOM_PINCH_IN = 1.25;
export const ROW_ZOOM_PINCH_OUT = 0.8;

/**
 * A pinch's scale (1 at its start) against the scale of its last step: grown
 * by 1.25 or more steps towards larger rows (-1), shrunk to 0.8 or less
 * towards smaller rows (+1); each step becomes the new reference.
 */
export function createRowZoomPinch() {
  let reference = 1;
  return {
    begin(scale = 1): void {
      reference = scale;
    },
    change(scale: number): -1 | 0 | 1 {
      if (!(scale > 0) || !Number.isFinite(scale)) return 0;
      const ratio = scale / reference;
      if (ratio < ROW_ZOOM_PINCH_IN && ratio > ROW_ZOOM_PINCH_OUT) return 0;
      reference = scale;
      return ratio >= ROW_ZOOM_PINCH_IN ? -1 : 1;
    },
  };
}

// ---------------------------------------------------------------------------
// Row-zoom control

export const ROW_ZOOM_SETTLE_MS = 600;

/**
 * The control stays out of the way: opaque while its menu is open, 80 % while
 * the pointer is over the results and they have been still for 600 ms, else 50 %.
 */
export function rowZoomOpacity(opts: { open: boolean; pointerOver: boolean; lastScrollAt: number; now: number }): number {
  if (opts.open) return 1;
  if (opts.pointerOver && opts.now - opts.lastScrollAt >= ROW_ZOOM_SETTLE_MS) return 0.8;
  return 0.5;
}

/**
 * Arrow keys cycle focus among the menu's enabled buttons (Right/Down forward,
 * Left/Up back). Returns the index to focus, or null for other keys or when
 * nothing is enabled.
 */
export function menuArrowFocus(key: string, enabled: readonly boolean[], current: number): number | null {
  const dir = key === "ArrowRight" || key === "ArrowDown" ? 1 : key === "ArrowLeft" || key === "ArrowUp" ? -1 : 0;
  if (dir === 0 || !enabled.some(Boolean)) return null;
  const n = enabled.length;
  let i = current < 0 || current >= n ? (dir > 0 ? -1 : n) : current;
  for (let k = 0; k < n; k++) {
    i = (i + dir + n) % n;
    if (enabled[i]) return i;
  }
  return null;
}
