// Test helper: encodes analysis snapshots the way the host writes them.

export interface SnapshotFields {
  magic?: string;
  version?: number;
  flags?: number;
  gen?: number;
  revision?: number;
  frames?: number;
  rate?: number;
  covered?: number;
  text?: string;
  done?: number[];
  /** Per channel [min, max, rms] arrays, all of one length. */
  data?: number[][][];
}

/** Encodes a snapshot the way the host writes it. */
export function encodeSnapshot(s: SnapshotFields): Uint8Array {
  const data = s.data ?? [];
  const channels = data.length;
  const buckets = channels ? data[0][0].length : 0;
  const text = new TextEncoder().encode(s.text ?? "");
  const unchanged = ((s.flags ?? 0) & 4) !== 0;
  const bitmap = Math.ceil(buckets / 8);
  const size = unchanged ? 54 : 54 + text.length + bitmap + channels * 3 * buckets * 4;
  const buf = new ArrayBuffer(size);
  const v = new DataView(buf);
  const magic = s.magic ?? "SVXA";
  for (let i = 0; i < 4; i++) v.setUint8(i, magic.charCodeAt(i));
  v.setUint16(4, s.version ?? 1, true);
  v.setUint16(6, s.flags ?? 0, true);
  v.setBigUint64(8, BigInt(s.gen ?? 3), true);
  v.setBigUint64(16, BigInt(s.revision ?? 1), true);
  v.setBigUint64(24, BigInt(s.frames ?? 1000), true);
  v.setUint32(32, s.rate ?? 48000, true);
  v.setUint32(36, channels, true);
  v.setUint32(40, buckets, true);
  v.setBigUint64(44, BigInt(s.covered ?? 500), true);
  v.setUint16(52, text.length, true);
  if (unchanged) return new Uint8Array(buf);
  new Uint8Array(buf).set(text, 54);
  let at = 54 + text.length;
  for (let b = 0; b < bitmap; b++) v.setUint8(at + b, s.done?.[b] ?? 0);
  at += bitmap;
  for (const [mn, mx, rms] of data) {
    for (const arr of [mn, mx, rms]) {
      for (const x of arr) {
        v.setFloat32(at, x, true);
        at += 4;
      }
    }
  }
  return new Uint8Array(buf);
}

