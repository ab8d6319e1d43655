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

/** The rates the filter panel offers as chips; `sampleRates` holds only these. */
export const PRESET_SAMPLE_RATES = [44100, 48000, 88200, 96000, 176400, 192000] as const;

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
