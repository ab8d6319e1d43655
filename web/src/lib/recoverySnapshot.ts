// The session kept through a recovery restart: how it is collected from the
// registered sections, how stored text is judged (pending, stale, corrupt),
// what diagnostics say about it, and how the app and preview sections are
// checked before they are put back. A stored snapshot may be old, edited or
// from another page, so every field is checked against the limits the page
// enforces when the user sets it; a field that fails is dropped and the rest
// restored.

import type { ResultRow } from "./sidecarTypes";

/** Age up to which a stored snapshot is restored. */
export const RECOVERY_MAX_AGE_MS = 30 * 60 * 1000;
/** Time allowed for storing a snapshot before a restart. */
export const PERSIST_DEADLINE_MS = 400;
/** Attempts to read one section. */
export const SECTION_ATTEMPTS = 2;
/** Wait for the start-up check of the stored snapshot. */
export const STARTUP_CHECK_MS = 2000;
export const SCROLL_RESTORE_EXPIRY_MS = 30000;
export const SCROLL_RESTORE_TICK_MS = 100;
/** Speed, pitch and row density survive only a recovery restart. */
export const ORDINARY_START_REMOVED_KEYS = ["sonvex-rate", "sonvex-pitch-shift", "sonvex-density"] as const;
/** Generation of the discards made at start-up (accepted only while nothing newer was stored). */
export const STARTUP_DISCARD_GEN = 0;
/** The edition key carried in the app section. */
export const APP_MODES = ["ornit", "plenda"] as const;
export type AppMode = (typeof APP_MODES)[number];

export type SectionName = "search" | "app" | "preview";

export interface RecoverySnapshot {
  ts: number;
  reason: string;
  sections: Record<string, unknown>;
  failedSections?: Record<string, string>;
}

/** Null when the save was complete; otherwise the sorted failed sections, or null when nothing was saved. */
export type SessionVerdict = null | { lost: string[] | null };

export interface AppSection {
  selectedFile: ResultRow | null;
  auditionedIds: number[];
  mode: AppMode;
  resultsScrollTop: number;
}

export interface PreviewSection {
  fileId: number;
  seek: number;
  region: { start: number; end: number } | null;
  loopRegion: boolean;
  loopFile: boolean;
  volume: number;
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/**
 * Reads every section in registration order. A provider that throws is asked
 * once more; a second throw notes its error under the section's name. A value
 * without a JSON form is noted as "unserializable: " and left out.
 */
export function collectSections(
  providers: Iterable<[string, () => unknown]>,
  now: number,
  reason: string,
): { snap: RecoverySnapshot; payload: string | null } {
  const sections: Record<string, unknown> = {};
  const failed: Record<string, string> = {};
  for (const [name, provide] of providers) {
    let value: unknown;
    let error: unknown = null;
    let ok = false;
    for (let attempt = 0; attempt < SECTION_ATTEMPTS && !ok; attempt++) {
      try {
        value = provide();
        ok = true;
      } catch (e) {
        error = e;
      }
    }
    if (!ok) {
      failed[name] = errorText(error);
      continue;
    }
    try {
      const text = JSON.stringify(value);
      if (text === undefined) throw new Error("the value has no JSON form");
      sections[name] = JSON.parse(text);
    } catch (e) {
      failed[name] = "unserializable: " + errorText(e);
    }
  }
  const snap: RecoverySnapshot = { ts: now, reason, sections };
  if (Object.keys(failed).length > 0) snap.failedSections = failed;
  let payload: string | null;
  try {
    payload = JSON.stringify(snap);
  } catch {
    payload = null;
  }
  return { snap, payload };
}

export type StoredSnapshot =
  | { state: "absent" }
  | { state: "pending"; snap: RecoverySnapshot }
  | { state: "unusable"; reason: "stale" | "corrupt" };

const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

/**
 * Judges the host's stored text: a JSON object with a numeric `ts` and an
 * object `sections` no older than 30 minutes is pending (a future `ts` too);
 * older is stale; anything else, text that does not parse included, is corrupt.
 */
export function classifyStored(text: unknown, now: number): StoredSnapshot {
  if (text === null || text === undefined) return { state: "absent" };
  if (typeof text !== "string") return { state: "unusable", reason: "corrupt" };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { state: "unusable", reason: "corrupt" };
  }
  if (!isPlainObject(value) || typeof value.ts !== "number" || !Number.isFinite(value.ts) || !isPlainObject(value.sections)) {
    return { state: "unusable", reason: "corrupt" };
  }
  const snap: RecoverySnapshot = {
    ts: value.ts,
    reason: typeof value.reason === "string" ? value.reason : "",
    sections: value.sections,
  };
  if (isPlainObject(value.failedSections)) {
    snap.failedSections = Object.fromEntries(
      Object.entries(value.failedSections).map(([k, v]) => [k, typeof v === "string" ? v : String(v)]),
    );
  }
  if (now - snap.ts > RECOVERY_MAX_AGE_MS) return { state: "unusable", reason: "stale" };
  return { state: "pending", snap };
}

export type SummaryFields = Record<string, string | number | boolean | null>;

const numOrNull = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
const boolOrNull = (v: unknown) => (typeof v === "boolean" ? v : null);

/** The fields diagnostics record about a snapshot. */
export function recoverySummary(snap: RecoverySnapshot): SummaryFields {
  const failed = Object.keys(snap.failedSections ?? {}).sort();
  const search = snap.sections.search;
  const app = snap.sections.app;
  const preview = snap.sections.preview;
  const s = isPlainObject(search) ? search : null;
  const a = isPlainObject(app) ? app : null;
  const p = isPlainObject(preview) ? preview : null;
  const selected = a && isPlainObject(a.selectedFile) ? a.selectedFile : null;
  return {
    reason: snap.reason,
    snapshot_ts: snap.ts,
    failed_sections: failed.length > 0 ? failed.join(",") : null,
    has_search: search !== undefined,
    search_view: s && typeof s.viewMode === "string" ? s.viewMode : null,
    search_query_len: s && typeof s.query === "string" ? s.query.length : null,
    search_lock_layers: s && Array.isArray(s.lockStack) ? s.lockStack.length : null,
    search_filters: s !== null && isPlainObject(s.filters),
    has_app: app !== undefined,
    app_file_id: selected ? numOrNull(selected.id) : null,
    app_auditioned_n: a && Array.isArray(a.auditionedIds) ? a.auditionedIds.length : null,
    has_preview: preview !== undefined,
    preview_file_id: p ? numOrNull(p.fileId) : null,
    preview_region: p && "region" in p ? p.region !== null : null,
    preview_volume: p ? numOrNull(p.volume) : null,
    preview_seek: p ? numOrNull(p.seek) : null,
    preview_loop_region: p ? boolOrNull(p.loopRegion) : null,
    preview_loop_file: p ? boolOrNull(p.loopFile) : null,
  };
}

const SECTION_TEXT: Record<string, string> = {
  search: "your search",
  app: "your selection",
  preview: "your region and playback settings",
};

/** "your search", "your search and your selection", "a, b and c". */
export function lostSectionsText(names: readonly string[]): string {
  const parts = names.map((n) => SECTION_TEXT[n] ?? n);
  if (parts.length <= 1) return parts.join("");
  if (parts.length === 2) return `${parts[0]} and ${parts[1]}`;
  return `${parts.slice(0, -1).join(", ")} and ${parts[parts.length - 1]}`;
}

/** The toast after a restore: a success with nothing lost. */
export function restoreNotice(lost: readonly string[]): { message: string; ok: boolean } {
  if (lost.length === 0) return { message: "Your session was restored", ok: true };
  return { message: `Your session was restored, but ${lostSectionsText(lost)} could not be brought back`, ok: false };
}

/** Strictly increasing millisecond stamps: the clock, or one past the previous when it has not moved. */
export function createGenerationCounter(now: () => number): () => number {
  let last = -Infinity;
  return () => {
    const t = now();
    last = t > last ? t : last + 1;
    return last;
  };
}

// ---------------------------------------------------------------------------
// Checking the app and preview sections

const isCount = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v) && v >= 0;
const isFiniteAtLeast0 = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v >= 0;

/**
 * The selected row, when it has everything the preview panel and the list
 * draw from; otherwise null (the selection is not restored).
 */
export function restorableRow(v: unknown): ResultRow | null {
  if (!isPlainObject(v)) return null;
  if (
    !isCount(v.id) ||
    typeof v.file_path !== "string" ||
    v.file_path === "" ||
    typeof v.relative_path !== "string" ||
    typeof v.library_root !== "string" ||
    !isFiniteAtLeast0(v.duration_seconds) ||
    !isFiniteAtLeast0(v.sample_rate) ||
    !isCount(v.channels)
  ) {
    return null;
  }
  return {
    ...(v as unknown as ResultRow),
    semantic_score: typeof v.semantic_score === "number" && Number.isFinite(v.semantic_score) ? v.semantic_score : 0,
    matched_fields: Array.isArray(v.matched_fields) ? v.matched_fields.filter((f) => typeof f === "string") : [],
  };
}

/** The file ids of heard rows: whole, non-negative numbers only. */
export function restorableHeardIds(v: unknown): number[] | null {
  if (!Array.isArray(v)) return null;
  return v.filter(isCount);
}

export interface CheckedPreview {
  /** The stored preview's shape test: numeric fileId, seek and volume and a null or numeric region. */
  ok: boolean;
  section: PreviewSection | null;
  /** Fields that failed their limits and were dropped. */
  dropped: string[];
}

/** The row's duration comes from the index; the engine's may run a little longer. */
const DURATION_SLACK_S = 0.05;

/** Region bounds the waveform can draw: 0 ≤ start < end, inside the file when its length is known. */
function regionWithin(v: unknown, duration: number | null): { start: number; end: number } | null | "bad" {
  if (v === null) return null;
  if (!isPlainObject(v) || !isFiniteAtLeast0(v.start) || typeof v.end !== "number" || !Number.isFinite(v.end)) return "bad";
  if (!(v.end > v.start)) return "bad";
  if (duration !== null && v.end > duration + DURATION_SLACK_S) return "bad";
  return { start: v.start, end: v.end };
}

/**
 * Checks the preview section against the limits the panel enforces: a seek
 * inside the file, a volume from 0 to 1, a region of positive length inside
 * the file, and boolean loop flags. A failing field is dropped (seek 0, the
 * panel's own volume, no region, loops off).
 */
export function checkPreviewSection(v: unknown, duration: number | null): CheckedPreview {
  if (!isPlainObject(v) || !isCount(v.fileId)) return { ok: false, section: null, dropped: [] };
  const regionShapeOk =
    v.region === null || (isPlainObject(v.region) && typeof v.region.start === "number" && typeof v.region.end === "number");
  const ok = typeof v.seek === "number" && typeof v.volume === "number" && regionShapeOk;
  const dropped: string[] = [];
  let seek = 0;
  if (isFiniteAtLeast0(v.seek) && (duration === null || v.seek <= duration + DURATION_SLACK_S)) seek = v.seek;
  else dropped.push("seek");
  let volume = NaN;
  if (typeof v.volume === "number" && Number.isFinite(v.volume) && v.volume >= 0 && v.volume <= 1) volume = v.volume;
  else dropped.push("volume");
  const region = "region" in v ? regionWithin(v.region, duration) : null;
  if (region === "bad") dropped.push("region");
  const loopRegion = v.loopRegion === undefined || typeof v.loopRegion === "boolean" ? v.loopRegion === true : false;
  if (v.loopRegion !== undefined && typeof v.loopRegion !== "boolean") dropped.push("loopRegion");
  const loopFile = v.loopFile === undefined || typeof v.loopFile === "boolean" ? v.loopFile === true : false;
  if (v.loopFile !== undefined && typeof v.loopFile !== "boolean") dropped.push("loopFile");
  return {
    ok,
    section: { fileId: v.fileId, seek, volume, region: region === "bad" ? null : region, loopRegion, loopFile },
    dropped,
  };
}

export interface CheckedApp {
  /** The section is an object. */
  ok: boolean;
  heardIds: number[] | null;
  mode: AppMode | null;
  /** A scroll offset to come back to, or null. */
  scrollTop: number | null;
  /** The stored `scroll_pending`: the offset when it is a number. */
  scrollPending: number | null;
  file: ResultRow | null;
  /** `selectedFile` was an object (a selection was meant to come back). */
  fileMeant: boolean;
  dropped: string[];
}

export function checkAppSection(v: unknown): CheckedApp {
  if (!isPlainObject(v)) {
    return { ok: false, heardIds: null, mode: null, scrollTop: null, scrollPending: null, file: null, fileMeant: false, dropped: [] };
  }
  const dropped: string[] = [];
  const heardIds = restorableHeardIds(v.auditionedIds);
  if (Array.isArray(v.auditionedIds) && heardIds && heardIds.length !== v.auditionedIds.length) dropped.push("auditionedIds");
  const mode = (APP_MODES as readonly unknown[]).includes(v.mode) ? (v.mode as AppMode) : null;
  if (v.mode !== undefined && mode === null) dropped.push("mode");
  const top = v.resultsScrollTop;
  const scrollPending = typeof top === "number" ? top : null;
  const scrollTop = typeof top === "number" && Number.isFinite(top) && top > 0 ? top : null;
  if (typeof top === "number" && top !== 0 && scrollTop === null) dropped.push("resultsScrollTop");
  const fileMeant = isPlainObject(v.selectedFile);
  const file = restorableRow(v.selectedFile);
  if (fileMeant && !file) dropped.push("selectedFile");
  return { ok: true, heardIds, mode, scrollTop, scrollPending, file, fileMeant, dropped };
}
