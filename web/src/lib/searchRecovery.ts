// Checks a search state read back from a recovery snapshot against the limits
// the page enforces when the user sets each part: a blend from 0 to 1, one of
// the four result counts, well-formed scopes, at most 200 exclusions, filters
// the filter panel could have produced, and search-within layers a lock could
// have made. The state comes back whole or not at all: a search put back with
// some of its parts swapped for the current ones would show results the user
// never asked for.

import { PRESET_SAMPLE_RATES, type PropertyFilters } from "./propertyFilters";
import { MAX_EXCLUSIONS } from "./scopeValidation";
import type { ScopeEntry, ScopeRecord } from "./sidecarTypes";

export const RESTORABLE_RESULT_LIMITS = [50, 100, 200, 500] as const;
/** A layer holds at most the ids of one full fetch. */
export const MAX_LAYER_IDS = 10000;
/** Seeds are drawn from 0 to 999,999,999. */
export const MAX_SEED = 999_999_999;

export type RestoredViewMode = "browse" | "text" | "audio";

export interface LayerShape {
  label: string;
  ids: number[];
}

/** A search state that passed every check. */
export interface CheckedSearch {
  viewMode: RestoredViewMode;
  query: string;
  alpha: number;
  scope: ScopeRecord | null;
  excludedScopes: ScopeEntry[];
  lockStack: LayerShape[];
  randomize: boolean;
  randomSeed: number;
  resultLimit: number;
  filters: PropertyFilters | null;
  audioFileName: string | null;
  audioPath: string | null;
}

/** The state to put back, or the names of the parts that failed their checks. */
export type SearchSectionCheck = { ok: true; value: CheckedSearch } | { ok: false; failed: string[] };

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isId = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v) && v >= 0;

export function isScopeEntry(v: unknown): v is ScopeEntry {
  return (
    isObject(v) &&
    typeof v.library_root === "string" &&
    v.library_root !== "" &&
    (v.folder_path === undefined || typeof v.folder_path === "string")
  );
}

/** A scope the sidebar could have set: a folder or library, several of them, or a favourites scope. */
export function isScopeRecord(v: unknown): v is ScopeRecord {
  if (!isObject(v) || typeof v.library_root !== "string") return false;
  if (v.folder_path !== undefined && typeof v.folder_path !== "string") return false;
  if (v.favorites_only !== undefined && typeof v.favorites_only !== "boolean") return false;
  if (v.collection_id !== undefined && !isId(v.collection_id)) return false;
  if (v.scopes !== undefined && !(Array.isArray(v.scopes) && v.scopes.every(isScopeEntry))) return false;
  // Only the favourites scopes have no library of their own.
  if (v.library_root === "" && v.favorites_only !== true) return false;
  return true;
}

function isLayer(v: unknown): v is LayerShape {
  return (
    isObject(v) &&
    typeof v.label === "string" &&
    Array.isArray(v.ids) &&
    v.ids.length > 0 &&
    v.ids.length <= MAX_LAYER_IDS &&
    v.ids.every(isId)
  );
}

const isPositiveWhole = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v) && v > 0;
const isSeconds = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v >= 0;

/**
 * Filters as the filter panel makes them: preset rates only, whole positive
 * rate bounds with min ≤ max, channel counts of 1 or more, a boolean
 * multichannel flag, duration bounds from 0 with min ≤ max. Each part that
 * fails is dropped and named in `dropped` (as "filters.<part>").
 */
export function checkFilters(v: unknown, dropped: string[]): PropertyFilters | null {
  if (v === null || v === undefined) return null;
  if (!isObject(v)) {
    dropped.push("filters");
    return null;
  }
  const out: PropertyFilters = {};
  if (v.sampleRates !== undefined) {
    const ok =
      Array.isArray(v.sampleRates) &&
      v.sampleRates.every((r) => (PRESET_SAMPLE_RATES as readonly unknown[]).includes(r)) &&
      new Set(v.sampleRates).size === v.sampleRates.length;
    if (ok) out.sampleRates = [...(v.sampleRates as number[])];
    else dropped.push("filters.sampleRates");
  }
  const pair = (lo: unknown, hi: unknown, valid: (x: unknown) => x is number, name: string): [number?, number?] => {
    const loOk = lo === undefined || lo === null || valid(lo);
    const hiOk = hi === undefined || hi === null || valid(hi);
    const both = valid(lo) && valid(hi);
    if (!loOk || !hiOk || (both && (lo as number) > (hi as number))) {
      dropped.push(name);
      return [];
    }
    return [valid(lo) ? lo : undefined, valid(hi) ? hi : undefined];
  };
  const [rMin, rMax] = pair(v.sampleRateMin, v.sampleRateMax, isPositiveWhole, "filters.sampleRateRange");
  if (rMin !== undefined) out.sampleRateMin = rMin;
  if (rMax !== undefined) out.sampleRateMax = rMax;
  if (v.channels !== undefined) {
    const ok = Array.isArray(v.channels) && v.channels.every(isPositiveWhole) && new Set(v.channels).size === v.channels.length;
    if (ok) out.channels = [...(v.channels as number[])];
    else dropped.push("filters.channels");
  }
  if (v.multichannel !== undefined) {
    if (typeof v.multichannel === "boolean") {
      if (v.multichannel) out.multichannel = true;
    } else dropped.push("filters.multichannel");
  }
  const [dMin, dMax] = pair(v.durationMin, v.durationMax, isSeconds, "filters.durationRange");
  if (dMin !== undefined) out.durationMin = dMin;
  if (dMax !== undefined) out.durationMax = dMax;
  return out;
}

/** Checks a stored search state whole; the failed part names say why it cannot come back. */
export function checkSearchSection(v: unknown): SearchSectionCheck {
  if (!isObject(v)) return { ok: false, failed: ["search"] };
  const failed: string[] = [];
  const modes: unknown[] = ["browse", "text", "audio"];
  if (!modes.includes(v.viewMode)) failed.push("viewMode");
  if (typeof v.query !== "string") failed.push("query");
  const audioPath = typeof v.audioPath === "string" && v.audioPath !== "" ? v.audioPath : null;
  // A search by a dropped file cannot be repeated without the file; one by a library file needs its path.
  if ((v.audioPath !== undefined && v.audioPath !== null && audioPath === null) || (v.viewMode === "audio" && !audioPath)) {
    failed.push("audioPath");
  }
  if (v.audioFileName !== undefined && v.audioFileName !== null && typeof v.audioFileName !== "string") {
    failed.push("audioFileName");
  }
  const alphaOk = typeof v.alpha === "number" && Number.isFinite(v.alpha) && v.alpha >= 0 && v.alpha <= 1;
  if (!alphaOk) failed.push("alpha");
  if (!(RESTORABLE_RESULT_LIMITS as readonly unknown[]).includes(v.resultLimit)) failed.push("resultLimit");
  if (v.scope !== null && v.scope !== undefined && !isScopeRecord(v.scope)) failed.push("scope");
  const exclusionsOk =
    v.excludedScopes === undefined ||
    (Array.isArray(v.excludedScopes) && v.excludedScopes.length <= MAX_EXCLUSIONS && v.excludedScopes.every(isScopeEntry));
  if (!exclusionsOk) failed.push("excludedScopes");
  if (!(Array.isArray(v.lockStack) && v.lockStack.every(isLayer))) failed.push("lockStack");
  if (typeof v.randomize !== "boolean") failed.push("randomize");
  const seedOk =
    typeof v.randomSeed === "number" && Number.isSafeInteger(v.randomSeed) && v.randomSeed >= 0 && v.randomSeed <= MAX_SEED;
  if (!seedOk) failed.push("randomSeed");
  const filters = checkFilters(v.filters, failed);
  if (failed.length > 0) return { ok: false, failed };

  const viewMode = v.viewMode as RestoredViewMode;
  return {
    ok: true,
    value: {
      viewMode,
      query: viewMode === "text" ? (v.query as string) : "",
      alpha: v.alpha as number,
      scope: (v.scope as ScopeRecord | null | undefined) ?? null,
      excludedScopes: ((v.excludedScopes as ScopeEntry[] | undefined) ?? []).map((e) => ({ ...e })),
      lockStack: (v.lockStack as LayerShape[]).map((l) => ({ label: l.label, ids: [...l.ids] })),
      randomize: v.randomize as boolean,
      randomSeed: v.randomSeed as number,
      resultLimit: v.resultLimit as number,
      filters,
      audioPath: viewMode === "audio" ? audioPath : null,
      audioFileName: viewMode === "audio" && typeof v.audioFileName === "string" ? v.audioFileName : null,
    },
  };
}
