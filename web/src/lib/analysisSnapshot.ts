// The engine's waveform-analysis snapshot: reading its binary form, merging
// it with the search service's coarse peaks into one drawable record, and the
// pure drawing step the waveform library calls per channel lane.

export const SNAPSHOT_MAGIC = "SVXA";
export const SNAPSHOT_HEADER_BYTES = 54;
const FLAG_COMPLETE = 1;
const FLAG_FAILED = 2;
const FLAG_UNCHANGED = 4;

export interface AnalysisSnapshot {
  gen: number;
  revision: number;
  frames: number;
  sampleRate: number;
  channels: number;
  buckets: number;
  coveredFrames: number;
  complete: boolean;
  /** Failure text when the analysis failed (possibly empty), else null. */
  failed: string | null;
  done: Uint8Array;
  min: Float32Array[];
  max: Float32Array[];
  rms: Float32Array[];
  unchanged?: false;
}

export interface UnchangedReply {
  gen: number;
  revision: number;
  frames: number;
  coveredFrames: number;
  complete: boolean;
  failed: boolean;
  unchanged: true;
}

export type SnapshotReply = AnalysisSnapshot | UnchangedReply;

/** What the detail watchdog concludes: null while detail keeps arriving. */
export type DetailVerdict = null | { kind: "never_arrived" | "failed" | "stalled"; reason: string };

export interface WaveformChannel {
  max: Float32Array;
  min: Float32Array;
  /** Largest absolute value drawn for the channel. */
  peak: number;
}

export interface WaveformRecord {
  buckets: number;
  channels: WaveformChannel[];
  trueMinMax: boolean;
  source: "peaks" | "native";
  /** The done bitmap while native data is incomplete. */
  coverage?: Uint8Array;
  coveredFraction: number;
}

// Counts beyond 2^53 cannot come from a real file; reading them as numbers is exact below that.
const u64 = (v: DataView, at: number) => Number(v.getBigUint64(at, true));

function asView(bytes: ArrayBuffer | ArrayBufferView): DataView {
  if (bytes instanceof ArrayBuffer) return new DataView(bytes);
  return new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
}

/** Parses a snapshot; null for short, foreign, truncated or unknown-generation replies. */
export function readAnalysisSnapshot(bytes: ArrayBuffer | ArrayBufferView): SnapshotReply | null {
  const v = asView(bytes);
  if (v.byteLength < SNAPSHOT_HEADER_BYTES) return null;
  for (let i = 0; i < 4; i++) if (v.getUint8(i) !== SNAPSHOT_MAGIC.charCodeAt(i)) return null;
  if (v.getUint16(4, true) !== 1) return null;
  const flags = v.getUint16(6, true);
  const gen = u64(v, 8);
  if (gen === 0) return null;
  const revision = u64(v, 16);
  const frames = u64(v, 24);
  const coveredFrames = u64(v, 44);
  const complete = (flags & FLAG_COMPLETE) !== 0;
  const failedFlag = (flags & FLAG_FAILED) !== 0;
  if (flags & FLAG_UNCHANGED) {
    return { gen, revision, frames, coveredFrames, complete, failed: failedFlag, unchanged: true };
  }
  const sampleRate = v.getUint32(32, true);
  const channels = v.getUint32(36, true);
  const buckets = v.getUint32(40, true);
  const textLength = v.getUint16(52, true);
  const textEnd = SNAPSHOT_HEADER_BYTES + textLength;
  if (v.byteLength < textEnd) return null;
  let failed: string | null = null;
  if (failedFlag) {
    failed = new TextDecoder().decode(new Uint8Array(v.buffer, v.byteOffset + SNAPSHOT_HEADER_BYTES, textLength));
  }
  if (channels === 0 || buckets === 0) return null;
  const bitmapBytes = Math.ceil(buckets / 8);
  const valuesStart = textEnd + bitmapBytes;
  const end = valuesStart + channels * 3 * buckets * 4;
  if (v.byteLength < end) return null;
  const done = new Uint8Array(buckets);
  for (let b = 0; b < buckets; b++) done[b] = (v.getUint8(textEnd + (b >> 3)) >> (b & 7)) & 1;
  const block = (start: number) => {
    const out = new Float32Array(buckets);
    for (let i = 0; i < buckets; i++) out[i] = v.getFloat32(start + i * 4, true);
    return out;
  };
  const min: Float32Array[] = [];
  const max: Float32Array[] = [];
  const rms: Float32Array[] = [];
  for (let c = 0; c < channels; c++) {
    const base = valuesStart + c * 3 * buckets * 4;
    min.push(block(base));
    max.push(block(base + buckets * 4));
    rms.push(block(base + 2 * buckets * 4));
  }
  return { gen, revision, frames, sampleRate, channels, buckets, coveredFrames, complete, failed, done, min, max, rms };
}

/** The coarse peaks as a drawable record: symmetric around zero. */
export function coarseToWaveform(peaks: Float32Array[]): WaveformRecord {
  const buckets = peaks.reduce((n, p) => Math.max(n, p.length), 0);
  const channels = peaks.map((p) => {
    const max = new Float32Array(buckets).fill(NaN);
    const min = new Float32Array(buckets).fill(NaN);
    let peak = 0;
    for (let i = 0; i < p.length; i++) {
      const a = Math.abs(p[i]);
      max[i] = a;
      min[i] = -a;
      if (a > peak) peak = a;
    }
    return { max, min, peak };
  });
  return { buckets, channels, trueMinMax: false, source: "peaks", coveredFraction: 0 };
}

/** Dense values where the engine has them, coarse ones stretched over the rest. */
export function mergeWaveform(coarse: WaveformRecord | null, snap: AnalysisSnapshot | null): WaveformRecord {
  if (!snap) return coarse ?? { buckets: 0, channels: [], trueMinMax: false, source: "peaks", coveredFraction: 0 };
  const B = snap.buckets;
  const hasCoarse = coarse !== null && coarse.channels.length > 0 && coarse.buckets > 0;
  let allDone = true;
  for (let b = 0; b < B; b++) if (!snap.done[b]) allDone = false;
  const channels: WaveformChannel[] = [];
  for (let c = 0; c < snap.channels; c++) {
    const max = new Float32Array(B);
    const min = new Float32Array(B);
    const src = hasCoarse ? coarse.channels[Math.min(c, coarse.channels.length - 1)] : null;
    const a = hasCoarse ? coarse.buckets : 0;
    let peak = 0;
    for (let b = 0; b < B; b++) {
      if (snap.done[b]) {
        max[b] = snap.max[c][b];
        min[b] = snap.min[c][b];
      } else if (src) {
        const value = Math.abs(src.max[Math.min(a - 1, Math.floor((b * a) / B))]);
        max[b] = value;
        min[b] = -value;
      } else {
        max[b] = NaN;
        min[b] = NaN;
        continue;
      }
      const m = Math.max(Math.abs(max[b]), Math.abs(min[b]));
      if (m > peak) peak = m;
    }
    channels.push({ max, min, peak });
  }
  const record: WaveformRecord = {
    buckets: B,
    channels,
    trueMinMax: allDone,
    source: "native",
    coveredFraction: snap.frames > 0 ? snap.coveredFrames / snap.frames : 0,
  };
  if (!allDone) record.coverage = snap.done;
  return record;
}

/**
 * Position-only channel data for the waveform library: each value names its
 * channel and bucket, so the library's zoom, scroll and channel split work
 * while the drawing reads the real record.
 */
export function indexRamp(channels: number, buckets: number): Float32Array[] {
  const total = channels * buckets;
  return Array.from({ length: channels }, (_, c) => {
    const arr = new Float32Array(buckets);
    for (let i = 0; i < buckets; i++) arr[i] = (c * buckets + i + 0.5) / total;
    return arr;
  });
}

export interface LaneRect {
  x: number;
  y: number;
  h: number;
}

/**
 * The one-pixel columns of one channel lane: which channel and first bucket
 * the library is drawing comes from the first ramp value it handed over.
 */
export function laneColumns(
  values: ArrayLike<number>,
  record: WaveformRecord,
  width: number,
  height: number,
  normalise: boolean,
): LaneRect[] {
  const C = record.channels.length;
  const B = record.buckets;
  const m = values.length;
  if (width <= 0 || height <= 0 || C === 0 || B === 0 || m === 0) return [];
  const d = Math.min(Math.max(Math.round(values[0] * C * B - 0.5), 0), C * B - 1);
  const c = Math.min(C - 1, Math.floor(d / B));
  const h = d - c * B;
  const ch = record.channels[c];
  const columns = new Float64Array(width).fill(-1);
  for (let p = 0; p < m; p++) {
    const from = Math.floor((p * width) / m);
    const to = Math.max(from + 1, Math.floor(((p + 1) * width) / m));
    const b = Math.min(B - 1, h + p);
    const value = Math.max(Math.abs(ch.max[b]), Math.abs(ch.min[b]));
    if (Number.isNaN(value)) continue;
    for (let x = from; x < to && x < width; x++) if (value > columns[x]) columns[x] = value;
  }
  const mid = height / 2;
  const gain = normalise && ch.peak > 0 ? 1 / ch.peak : 1;
  const out: LaneRect[] = [];
  for (let x = 0; x < width; x++) {
    if (columns[x] < 0) continue;
    const k = Math.min(Math.max(columns[x] * gain * mid, 0.5), mid);
    out.push({ x, y: mid - k, h: 2 * k });
  }
  return out;
}

export interface LaneCanvas {
  canvas: { width: number; height: number };
  beginPath(): void;
  rect(x: number, y: number, w: number, h: number): void;
  fill(): void;
}

/** The render function handed to the waveform library. */
export function waveformRenderer(getRecord: () => WaveformRecord | null, getNormalise: () => boolean) {
  return (channelValues: ArrayLike<number>[], ctx: LaneCanvas): void => {
    const record = getRecord();
    if (!record || channelValues.length === 0) return;
    const rects = laneColumns(channelValues[0], record, ctx.canvas.width, ctx.canvas.height, getNormalise());
    if (rects.length === 0) return;
    ctx.beginPath();
    for (const r of rects) ctx.rect(r.x, r.y, 1, r.h);
    ctx.fill();
  };
}
