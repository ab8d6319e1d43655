// The sample-rate, channel and duration filters that narrow browsing and
// searches, and the tests the search controller and client apply to them.

export interface PropertyFilters {
  sampleRates?: number[];
  sampleRateMin?: number;
  sampleRateMax?: number;
  channels?: number[];
  multichannel?: boolean;
  durationMin?: number;
  durationMax?: number;
}

const isSet = (v: number | undefined | null): v is number => typeof v === "number";

/** A record that sets nothing counts as no filter anywhere. */
export function hasActiveFilters(f: PropertyFilters | null | undefined): f is PropertyFilters {
  if (!f) return false;
  return (
    (f.sampleRates?.length ?? 0) > 0 ||
    isSet(f.sampleRateMin) ||
    isSet(f.sampleRateMax) ||
    (f.channels?.length ?? 0) > 0 ||
    f.multichannel === true ||
    isSet(f.durationMin) ||
    isSet(f.durationMax)
  );
}

/** How many of the three groups (rate, channels, duration) are active. */
export function countFilterGroups(f: PropertyFilters | null | undefined): number {
  if (!f) return 0;
  let n = 0;
  if ((f.sampleRates?.length ?? 0) > 0 || isSet(f.sampleRateMin) || isSet(f.sampleRateMax)) n++;
  if ((f.channels?.length ?? 0) > 0 || f.multichannel === true) n++;
  if (isSet(f.durationMin) || isSet(f.durationMax)) n++;
  return n;
}

const sortedNums = (xs: number[] | undefined): number[] => [...(xs ?? [])].sort((a, b) => a - b);

const sameList = (a: number[], b: number[]): boolean =>
  a.length === b.length && a.every((v, i) => v === b[i]);

const sameBound = (a: number | undefined, b: number | undefined): boolean =>
  (isSet(a) ? a : null) === (isSet(b) ? b : null);

export function filtersEqual(
  a: PropertyFilters | null | undefined,
  b: PropertyFilters | null | undefined,
): boolean {
  const aa = hasActiveFilters(a);
  const ba = hasActiveFilters(b);
  if (!aa && !ba) return true;
  if (!aa || !ba) return false;
  return (
    sameList(sortedNums(a.sampleRates), sortedNums(b.sampleRates)) &&
    sameBound(a.sampleRateMin, b.sampleRateMin) &&
    sameBound(a.sampleRateMax, b.sampleRateMax) &&
    sameList(sortedNums(a.channels), sortedNums(b.channels)) &&
    (a.multichannel === true) === (b.multichannel === true) &&
    sameBound(a.durationMin, b.durationMin) &&
    sameBound(a.durationMax, b.durationMax)
  );
}

/** Wire form of the filters: each key only when set, lists only when not empty. */
export function filtersToWire(f: PropertyFilters): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if ((f.sampleRates?.length ?? 0) > 0) out.sample_rates = [...f.sampleRates!];
  if (isSet(f.sampleRateMin)) out.sample_rate_min = f.sampleRateMin;
  if (isSet(f.sampleRateMax)) out.sample_rate_max = f.sampleRateMax;
  if ((f.channels?.length ?? 0) > 0) out.channels = [...f.channels!];
  if (f.multichannel === true) out.multichannel = true;
  if (isSet(f.durationMin)) out.duration_min = f.durationMin;
  if (isSet(f.durationMax)) out.duration_max = f.durationMax;
  return out;
}

// ---------------------------------------------------------------------------
// Presets and display forms

/** The rates the popover offers as one-press chips, in Hz. */
export const PRESET_SAMPLE_RATES = [44100, 48000, 88200, 96000, 176400, 192000] as const;

/** Files with at least this many channels count as multichannel. */
export const MULTICHANNEL_THRESHOLD = 3;

/** Drops trailing zeros of a number rounded to three decimals. */
function threeDecimals(v: number): string {
  return String(Math.round(v * 1000) / 1000);
}

/** A rate in Hz as kHz: 44100 reads 44.1, 48000 reads 48. */
export function khzText(hz: number): string {
  return threeDecimals(hz / 1000);
}

/** Seconds as "Xm SSs": 5 reads 0m 05s, 127.5 reads 2m 7.5s. */
export function durationText(seconds: number): string {
  const minutes = Math.floor(seconds / 60);
  const rest = seconds - minutes * 60;
  const secs = Number.isInteger(rest) ? String(rest).padStart(2, "0") : threeDecimals(rest);
  return `${minutes}m ${secs}s`;
}

export function channelName(n: number): string {
  return n === 1 ? "Mono" : n === 2 ? "Stereo" : `${n}-channel`;
}

/** A bound pair as text: both ends joined, or one end with ≥ or ≤. */
export function rangeText(lo: string | null, hi: string | null, join = "–"): string {
  if (lo !== null && hi !== null) return `${lo}${join}${hi}`;
  if (lo !== null) return `≥ ${lo}`;
  return `≤ ${hi ?? ""}`;
}

// ---------------------------------------------------------------------------
// Chips

export interface FilterChip {
  key: string;
  label: string;
  title: string;
  /** The filters that remain when this chip is removed. */
  removed: PropertyFilters;
}

const orNull = (v: number | undefined): number | null => (isSet(v) ? v : null);

/** The record without the named fields (absent, not set to undefined, so copies stay clean). */
export function withoutFields(f: PropertyFilters, ...keys: (keyof PropertyFilters)[]): PropertyFilters {
  const out = { ...f };
  for (const k of keys) delete out[k];
  return out;
}

/** One removable chip per listed value or bound pair, in rate, channel, duration order. */
export function filterChips(f: PropertyFilters | null | undefined): FilterChip[] {
  if (!hasActiveFilters(f)) return [];
  const out: FilterChip[] = [];
  for (const rate of f.sampleRates ?? []) {
    out.push({
      key: `sr-${rate}`,
      label: `${khzText(rate)} kHz`,
      title: `Only files sampled at exactly ${rate} Hz`,
      removed: { ...f, sampleRates: (f.sampleRates ?? []).filter((r) => r !== rate) },
    });
  }
  if (isSet(f.sampleRateMin) || isSet(f.sampleRateMax)) {
    const lo = orNull(f.sampleRateMin);
    const hi = orNull(f.sampleRateMax);
    out.push({
      key: "sr-range",
      label: `${rangeText(lo === null ? null : khzText(lo), hi === null ? null : khzText(hi))} kHz`,
      title: "Sample-rate range (inclusive)",
      removed: withoutFields(f, "sampleRateMin", "sampleRateMax"),
    });
  }
  for (const n of f.channels ?? []) {
    out.push({
      key: `ch-${n}`,
      label: channelName(n),
      title: `Only ${n}-channel files`,
      removed: { ...f, channels: (f.channels ?? []).filter((c) => c !== n) },
    });
  }
  if (f.multichannel === true) {
    out.push({
      key: "ch-multi",
      label: "Multichannel",
      title: `Files with ${MULTICHANNEL_THRESHOLD}+ channels`,
      removed: { ...f, multichannel: false },
    });
  }
  if (isSet(f.durationMin) || isSet(f.durationMax)) {
    const lo = orNull(f.durationMin);
    const hi = orNull(f.durationMax);
    out.push({
      key: "dur-range",
      label: rangeText(lo === null ? null : durationText(lo), hi === null ? null : durationText(hi), " to "),
      title: "Duration range (inclusive)",
      removed: withoutFields(f, "durationMin", "durationMax"),
    });
  }
  return out;
}
