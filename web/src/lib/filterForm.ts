// The filter popover's fields: what they show when it opens, and how their
// texts become a filter record. Invalid input never changes the record; it
// gives one error line instead.

import { khzText, withoutFields, type PropertyFilters } from "./propertyFilters";

export type FieldResult = { error: string } | { filters: PropertyFilters };

/** The duration row's two fields. */
export interface DurationFields {
  minutes: string;
  seconds: string;
}

const round3 = (v: number) => Math.round(v * 1000) / 1000;
const finite = (text: string): number | null => {
  const v = Number(text);
  return text !== "" && Number.isFinite(v) ? v : null;
};

/** A rate bound in kHz, or empty when unset. */
export function rateField(hz: number | undefined): string {
  return typeof hz === "number" ? khzText(hz) : "";
}

/** A duration bound split into whole minutes and the seconds left (empty parts stay blank). */
export function durationFields(seconds: number | undefined): DurationFields {
  if (typeof seconds !== "number") return { minutes: "", seconds: "" };
  const m = Math.floor(seconds / 60);
  const s = round3(seconds - m * 60);
  return { minutes: m === 0 ? "" : String(m), seconds: s === 0 && m !== 0 ? "" : String(s) };
}

function rateBound(text: string, name: string): { value: number | null } | { error: string } {
  const t = text.trim();
  if (t === "") return { value: null };
  const v = finite(t);
  if (v === null) return { error: `${name} must be a number` };
  if (v <= 0) return { error: `${name} must be positive` };
  return { value: Math.round(v * 1000) };
}

/** The Min and Max sample-rate fields (kHz) applied to the record. */
export function applyRateFields(f: PropertyFilters, minText: string, maxText: string): FieldResult {
  const lo = rateBound(minText, "Min sample rate");
  if ("error" in lo) return lo;
  const hi = rateBound(maxText, "Max sample rate");
  if ("error" in hi) return hi;
  if (lo.value !== null && hi.value !== null && lo.value > hi.value) return { error: "Min sample rate exceeds max" };
  let out = withoutFields(f, "sampleRateMin", "sampleRateMax");
  if (lo.value !== null) out = { ...out, sampleRateMin: lo.value };
  if (hi.value !== null) out = { ...out, sampleRateMax: hi.value };
  return { filters: out };
}

function durationBound(row: DurationFields, name: string): { value: number | null } | { error: string } {
  const mt = row.minutes.trim();
  const st = row.seconds.trim();
  if (mt === "" && st === "") return { value: null };
  const m = mt === "" ? 0 : finite(mt);
  if (m === null) return { error: `${name} minutes must be a number` };
  if (m < 0) return { error: `${name} minutes must be 0 or more` };
  const s = st === "" ? 0 : finite(st);
  if (s === null) return { error: `${name} seconds must be a number` };
  if (s < 0 || s >= 60) return { error: `${name} seconds must be 0–59` };
  return { value: m * 60 + s };
}

/** The Min and Max duration rows applied to the record. */
export function applyDurationFields(f: PropertyFilters, min: DurationFields, max: DurationFields): FieldResult {
  const lo = durationBound(min, "Min duration");
  if ("error" in lo) return lo;
  const hi = durationBound(max, "Max duration");
  if ("error" in hi) return hi;
  if (lo.value !== null && hi.value !== null && lo.value > hi.value) return { error: "Min duration exceeds max" };
  let out = withoutFields(f, "durationMin", "durationMax");
  if (lo.value !== null) out = { ...out, durationMin: lo.value };
  if (hi.value !== null) out = { ...out, durationMax: hi.value };
  return { filters: out };
}

export const CHANNEL_COUNT_ERROR = "Channel count must be a whole number of 1 or more";

/**
 * The exact channel count field: nothing for an empty field, an error, the
 * record with the count added (the field then empties), or `listed` when the
 * count is chosen already.
 */
export function applyChannelCount(
  f: PropertyFilters,
  text: string,
): { error: string } | { filters: PropertyFilters } | { listed: true } | null {
  const t = text.trim();
  if (t === "") return null;
  const n = finite(t);
  if (n === null || !Number.isSafeInteger(n) || n < 1) return { error: CHANNEL_COUNT_ERROR };
  if ((f.channels ?? []).includes(n)) return { listed: true };
  return { filters: { ...f, channels: [...(f.channels ?? []), n] } };
}

const toggled = (list: number[] | undefined, v: number): number[] =>
  (list ?? []).includes(v) ? (list ?? []).filter((x) => x !== v) : [...(list ?? []), v];

export function toggleRate(f: PropertyFilters, rate: number): PropertyFilters {
  return { ...f, sampleRates: toggled(f.sampleRates, rate) };
}

export function toggleChannel(f: PropertyFilters, n: number): PropertyFilters {
  return { ...f, channels: toggled(f.channels, n) };
}

export function toggleMultichannel(f: PropertyFilters): PropertyFilters {
  return { ...f, multichannel: f.multichannel !== true };
}

/** The chosen counts beyond mono and stereo, shown beside the exact-count field ("6ch 8ch"). */
export function extraChannelCounts(f: PropertyFilters | null | undefined): string {
  return [...(f?.channels ?? [])]
    .filter((n) => n !== 1 && n !== 2)
    .sort((a, b) => a - b)
    .map((n) => `${n}ch`)
    .join(" ");
}
