// The preview panel's playback settings (stored, clamped, edited by slider,
// text and keyboard) and its small pure rules: holds after a restored
// session, when a region or the whole file is rendered ahead of time, and
// the read-outs and titles the panel shows.

import { browserTimers, readStored, writeStored, type KeyValueStorage, type Timers } from "./hostTypes";
import { changesSound, regionKey } from "./regionExportNames";
import { shortTime } from "./scopeHelpers";

export const STORAGE_KEYS = {
  volume: "sonvex-volume",
  rate: "sonvex-rate",
  preservePitch: "sonvex-preserve-pitch",
  pitch: "sonvex-pitch-shift",
  normalize: "sonvex-waveform-normalize",
} as const;

export const DEFAULT_VOLUME = 0.8;
export const RATE_MIN = 0.1;
export const RATE_MAX = 10;
export const RATE_SLIDER = { min: 0.25, max: 4, step: 0.05 } as const;
export const PITCH_LIMIT = 12;
export const DELAYED_WRITE_MS = 250;
export const REGION_RENDER_DELAY_MS = 300;
export const WHOLE_FILE_WARM_DELAY_MS = 500;
export const MIN_RENDER_REGION_MS = 10;

const round2 = (x: number) => Math.round(x * 100) / 100;
const clamp = (x: number, lo: number, hi: number) => Math.min(Math.max(x, lo), hi);

export const clampVolume = (v: number) => clamp(round2(v), 0, 1);
export const clampRate = (r: number) => clamp(r, RATE_MIN, RATE_MAX);
export const clampPitch = (p: number) => clamp(round2(p), -PITCH_LIMIT, PITCH_LIMIT);

function parseNumber(text: string | null): number | null {
  if (text === null || text.trim() === "") return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

export interface PanelSettings {
  volume: number;
  rate: number;
  preservePitch: boolean;
  pitch: number;
  normalize: boolean;
}

/**
 * Settings at panel start. The volume is not read back (it starts at the
 * restored volume or the default); rate and pitch are clamped and rounded.
 */
export function readPanelSettings(storage: KeyValueStorage | null, restoredVolume?: number | null): PanelSettings {
  const rate = parseNumber(readStored(storage, STORAGE_KEYS.rate));
  const pitch = parseNumber(readStored(storage, STORAGE_KEYS.pitch));
  const pp = readStored(storage, STORAGE_KEYS.preservePitch);
  const volume =
    typeof restoredVolume === "number" && Number.isFinite(restoredVolume) ? clampVolume(restoredVolume) : DEFAULT_VOLUME;
  return {
    volume,
    rate: rate === null ? 1 : clampRate(rate),
    preservePitch: pp === "false" ? false : true,
    pitch: pitch === null ? 0 : clampPitch(pitch),
    normalize: readStored(storage, STORAGE_KEYS.normalize) === "true",
  };
}

/** A typed speed: a positive number, held to 0.1..10; anything else keeps the old speed. */
export function commitTypedRate(text: string, previous: number): number {
  const n = parseNumber(text);
  return n !== null && n > 0 ? clampRate(n) : previous;
}

/** A typed pitch: a number, rounded and held to ±12; anything else keeps the old pitch. */
export function commitTypedPitch(text: string, previous: number): number {
  const n = parseNumber(text);
  return n === null ? previous : clampPitch(n);
}

export const adjustVolume = (v: number, delta: number) => clampVolume(v + delta);
export const adjustRate = (r: number, delta: number) => clampRate(round2(r + delta));
export const adjustPitch = (p: number, delta: number) => clampPitch(p + delta);

/** The pitch the engine receives: linked (tape-speed) playback derives it from the rate. */
export const enginePitch = (preservePitch: boolean, pitch: number) => (preservePitch ? pitch : 0);

/**
 * Per-key writes that wait 250 ms after the last change, so that holding a
 * key does not write storage on every step.
 */
export function createDelayedWriter(storage: KeyValueStorage | null, timers: Timers = browserTimers) {
  const pending = new Map<string, { timer: unknown; value: string }>();
  return {
    write(key: string, value: string): void {
      const old = pending.get(key);
      if (old) timers.clearTimeout(old.timer);
      const timer = timers.setTimeout(() => {
        pending.delete(key);
        writeStored(storage, key, value);
      }, DELAYED_WRITE_MS);
      pending.set(key, { timer, value });
    },
    cancel(key: string): void {
      const old = pending.get(key);
      if (old) timers.clearTimeout(old.timer);
      pending.delete(key);
    },
    cancelAll(): void {
      for (const { timer } of pending.values()) timers.clearTimeout(timer);
      pending.clear();
    },
  };
}

/** What the panel writes when it goes away, after cancelling pending delayed writes. */
export function writeFinalSettings(storage: KeyValueStorage | null, s: Pick<PanelSettings, "volume" | "rate" | "pitch">): void {
  writeStored(storage, STORAGE_KEYS.volume, String(s.volume));
  writeStored(storage, STORAGE_KEYS.rate, String(s.rate));
  writeStored(storage, STORAGE_KEYS.pitch, String(s.pitch));
}

// ---------------------------------------------------------------------------
// Holds after a restored session

export interface Holds {
  engineReleasedFor: number | null;
  sourceReleasedFor: number | null;
}

export const NO_RELEASES: Readonly<Holds> = Object.freeze({ engineReleasedFor: null, sourceReleasedFor: null });

export const engineHeld = (restoredSelection: boolean, holds: Holds, fileId: number) =>
  restoredSelection && holds.engineReleasedFor !== fileId;
export const sourceHeld = (restoredSelection: boolean, holds: Holds, fileId: number) =>
  restoredSelection && holds.sourceReleasedFor !== fileId;

/** Releasing the engine releases the source too. */
export const releaseEngine = (fileId: number): Holds => ({ engineReleasedFor: fileId, sourceReleasedFor: fileId });
export const releaseSource = (holds: Holds, fileId: number): Holds => ({ ...holds, sourceReleasedFor: fileId });

// ---------------------------------------------------------------------------
// Rendering ahead of time

export interface RegionRenderPlan {
  key: string;
  startMs: number;
  endMs: number;
}

/** The region render to schedule, or null: regions under 10 ms and held sources are not rendered. */
export function regionRenderPlan(opts: {
  fileId: number;
  region: { start: number; end: number } | null;
  rate: number;
  preservePitch: boolean;
  pitch: number;
  sourceHeld: boolean;
}): RegionRenderPlan | null {
  if (!opts.region || opts.sourceHeld) return null;
  const startMs = Math.round(opts.region.start * 1000);
  const endMs = Math.round(opts.region.end * 1000);
  if (endMs - startMs < MIN_RENDER_REGION_MS) return null;
  return { key: regionKey(opts.fileId, startMs, endMs, opts.rate, opts.preservePitch, opts.pitch), startMs, endMs };
}

/** Whether the whole file should be warmed: no region, no hold, stopped, and settings that change the sound. */
export function wholeFileWarmDue(opts: {
  hasRegion: boolean;
  sourceHeld: boolean;
  playing: boolean;
  rate: number;
  preservePitch: boolean;
  pitch: number;
}): boolean {
  return (
    !opts.hasRegion && !opts.sourceHeld && !opts.playing && changesSound(opts.rate, opts.preservePitch, opts.pitch)
  );
}

/** The rendered file a region drag may hand over, or null when it is not ready. */
export function regionDragPath(
  ready: { key: string; path: string } | null,
  draggedKey: string,
  checkPendingFor: ReadonlySet<string>,
): string | null {
  if (!ready || ready.key !== draggedKey || checkPendingFor.has(ready.path)) return null;
  return ready.path;
}

export const DRAG_NOT_READY_TEXT = "That selection is not ready to drag yet - try again in a moment";

// ---------------------------------------------------------------------------
// Read-outs and titles

const minSec = (seconds: number) => {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
};

export const timeReadout = (current: number, duration: number) => `${minSec(current)} / ${minSec(duration)}`;

/** The loop flags and the file they were set for. */
export interface LoopFlags {
  fileId: number | null;
  region: boolean;
  file: boolean;
}

/** The flags that apply to `fileId`: both off unless they were set for that very file. */
export function loopFlagsFor(flags: LoopFlags | null, fileId: number): LoopFlags {
  return flags && flags.fileId === fileId ? flags : { fileId, region: false, file: false };
}

/** L: with a region it loops the region, otherwise the whole file. */
export function toggledLoop(flags: LoopFlags | null, fileId: number, hasRegion: boolean): LoopFlags {
  const f = loopFlagsFor(flags, fileId);
  return hasRegion ? { ...f, region: !f.region } : { ...f, file: !f.file };
}

export function loopTitle(hasRegion: boolean, on: boolean): string {
  if (hasRegion) return on ? "Looping selection - click to stop at its end (L)" : "Loop selection (L)";
  return on ? "Looping whole file - click to disable (L)" : "Loop whole file (L)";
}

export const volumeTitle = (volume: number) => `Volume: ${Math.round(volume * 100)}%`;
export const rateReadout = (rate: number) => `${rate.toFixed(2)}x`;
export const rateTitle = (rate: number) => `Speed: ${rate.toFixed(2)}x\nDouble-click to type a value`;
export const signedPitch = (pitch: number) => `${pitch > 0 ? "+" : ""}${pitch.toFixed(2)}`;
export const pitchTitle = (pitch: number) => `Pitch: ${signedPitch(pitch)} semitones\nDouble-click to type a value`;
export const LINKED_PITCH_TITLE =
  "Pitch is linked to rate (tape-speed). Turn off “Link pitch & rate” to set pitch independently.";

export const copyButtonTitle = (hasRegion: boolean) =>
  hasRegion ? "Copy region to clipboard" : "Copy file to clipboard";
export const insertButtonTitle = (hasRegion: boolean) =>
  hasRegion ? "Insert region into focused DAW" : "Insert into focused DAW";

/** The fit button: "fit" at stage 0, else the multiplier (whole from 10 up, else one decimal) and "×". */
export function zoomButtonText(stage: number, multiplier: number): string {
  if (stage === 0) return "fit";
  return `${multiplier >= 10 ? Math.round(multiplier) : multiplier.toFixed(1)}×`;
}

const windowTime = (s: number) => (s < 0.005 ? "0:00" : shortTime(s));
export const visibleWindowText = (start: number, end: number) => `${windowTime(start)} – ${windowTime(end)}`;

export const coarseMarkerTitle = (reason: string | null | undefined) =>
  `Waveform detail unavailable - ${reason || "it did not load"}. The coarse overview peaks are shown.`;

export const normalizeTitle = (on: boolean) =>
  on
    ? "Normalized waveform height - each channel drawn at full height regardless of level (N)"
    : "True amplitude - a quiet file draws short. Click to normalize the drawing (N)";

/** Sample rate and channels in the header: "48kHz · 2ch". */
export const formatHeader = (sampleRate: number, channels: number) =>
  `${Number((sampleRate / 1000).toFixed(3))}kHz · ${channels}ch`;
