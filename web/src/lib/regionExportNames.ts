// Naming of rendered regions and what a failed export means to the user.
// A rendering is identified everywhere (render cache, host, preview panel)
// by its identity key; its file name is derived from the source's name, the
// bounds, the settings and a short hash of that key.

import { hostErrorMessage, isCodedHostError } from "../bridge/hostErrors";
import { readStored, type KeyValueStorage } from "./hostTypes";

export const MAX_EXPORT_NAME = 116;

/** file id | start ms | end ms | rate | 1 or 0 for preserved pitch | pitch, numbers in shortest form. */
export function regionKey(
  fileId: number,
  startMs: number,
  endMs: number,
  rate: number,
  preservePitch: boolean,
  pitch: number,
): string {
  return [fileId, startMs, endMs, rate, preservePitch ? 1 : 0, pitch].map((v) => String(v)).join("|");
}

/** 32-bit FNV-1a over the UTF-16 code units, as 8 lower-case hex digits. */
export function fnv1aTag(text: string): string {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return (hash >>> 0).toString(16).padStart(8, "0");
}

const RESERVED_STEMS = new Set([
  "CON",
  "PRN",
  "AUX",
  "NUL",
  ...Array.from({ length: 9 }, (_, i) => `COM${i + 1}`),
  ...Array.from({ length: 9 }, (_, i) => `LPT${i + 1}`),
]);

const trimEdges = (s: string) => s.replace(/^[._-]+/, "").replace(/[._-]+$/, "");

/** 4 decimals at most, no trailing zeros. */
const compactNumber = (n: number) => String(Number(n.toFixed(4)));

/** A file-system-safe stem from a source path: ASCII only, no device names, never empty. */
export function exportStem(sourcePath: string): string {
  const slash = Math.max(sourcePath.lastIndexOf("/"), sourcePath.lastIndexOf("\\"));
  let base = sourcePath.slice(slash + 1);
  const dot = base.lastIndexOf(".");
  if (dot > 0) base = base.slice(0, dot);
  base = base.normalize("NFD").replace(/[\u0300-\u036f]/g, "");
  let out = "";
  for (const ch of base) {
    const safe = /^[A-Za-z0-9._+-]$/.test(ch) ? ch : "_";
    if ((safe === "_" || safe === ".") && out.endsWith(safe)) continue;
    out += safe;
  }
  out = trimEdges(out);
  if (out === "") out = "source";
  const head = out.split(".")[0].toUpperCase();
  if (RESERVED_STEMS.has(head)) out = "_" + out;
  return out;
}

/** The `name` handed to the host's region render. */
export function exportFileName(
  sourcePath: string,
  startMs: number,
  endMs: number,
  rate: number,
  pitch: number,
  key: string,
): string {
  let suffix = `_${startMs}-${endMs}`;
  if (rate !== 1) suffix += `_r${compactNumber(rate)}`;
  if (pitch !== 0) suffix += `_p${compactNumber(pitch)}`;
  suffix += `_${fnv1aTag(key)}.wav`;
  const room = MAX_EXPORT_NAME - suffix.length;
  if (room < 1) return "source" + suffix;
  let stem = exportStem(sourcePath);
  if (stem.length > room) {
    const cut = stem.slice(0, room);
    stem = cut.replace(/[._-]+$/, "") || cut;
  }
  return stem + suffix;
}

// ---------------------------------------------------------------------------
// Playback settings as a transfer sees them

export interface PlaybackSettings {
  rate: number;
  preservePitch: boolean;
  pitch: number;
}

export const NEUTRAL_SETTINGS: Readonly<PlaybackSettings> = Object.freeze({ rate: 1, preservePitch: true, pitch: 0 });

/** True when the settings make the heard sound differ from the file. */
export function changesSound(rate: number, preservePitch: boolean, pitch: number): boolean {
  return rate !== 1 || (preservePitch && pitch !== 0);
}

/** The speed and pitch the preview panel last stored. */
export function storedPlaybackSettings(storage: KeyValueStorage | null): PlaybackSettings {
  const rateText = readStored(storage, "sonvex-rate");
  const rate = rateText === null ? NaN : Number(rateText);
  const pp = readStored(storage, "sonvex-preserve-pitch");
  const pitchText = readStored(storage, "sonvex-pitch-shift");
  const pitch = pitchText === null || pitchText.trim() === "" ? NaN : Number(pitchText);
  return {
    rate: Number.isFinite(rate) && rate > 0 ? rate : 1,
    preservePitch: pp === null ? true : pp === "true",
    pitch: Number.isFinite(pitch) ? pitch : 0,
  };
}

// ---------------------------------------------------------------------------
// Export errors

export const EXPORT_CODES = [
  "unsupported",
  "sidecar_port_unknown",
  "http_client_failed",
  "stream_fetch_failed",
  "file_unavailable",
  "stream_status_error",
  "stream_body_failed",
  "stream_fetch_timeout",
  "declared_rate_unavailable",
  "render_task_failed",
  "write_invalid_name",
  "write_missing_key",
  "write_dir_create_failed",
  "write_claim_create_failed",
  "write_names_exhausted",
  "write_fresh_write_failed",
  "write_rewrite_failed",
  "probe_unreadable",
  "no_audio_track",
  "timeline_unproven",
  "monitoring_unadmitted",
  "rate_unreadable",
  "rate_disputed",
  "no_decoder",
  "packet_read_failed",
  "decode_failed",
  "rate_changed_midstream",
  "channels_changed_midstream",
  "empty_decode",
  "rendered_rate_mismatch",
  "riff_oversize",
  "header_overflow",
] as const;

export type ExportCode = (typeof EXPORT_CODES)[number];
export type ExportErrorClass = "format" | "rate" | "source" | "temporary" | "write" | "other";

const CLASS_OF: Readonly<Record<ExportCode, ExportErrorClass>> = {
  unsupported: "other",
  sidecar_port_unknown: "temporary",
  http_client_failed: "temporary",
  stream_fetch_failed: "temporary",
  file_unavailable: "source",
  stream_status_error: "temporary",
  stream_body_failed: "temporary",
  stream_fetch_timeout: "temporary",
  declared_rate_unavailable: "rate",
  render_task_failed: "other",
  write_invalid_name: "write",
  write_missing_key: "write",
  write_dir_create_failed: "write",
  write_claim_create_failed: "write",
  write_names_exhausted: "write",
  write_fresh_write_failed: "write",
  write_rewrite_failed: "write",
  probe_unreadable: "format",
  no_audio_track: "format",
  timeline_unproven: "format",
  monitoring_unadmitted: "format",
  rate_unreadable: "rate",
  rate_disputed: "rate",
  no_decoder: "format",
  packet_read_failed: "format",
  decode_failed: "format",
  rate_changed_midstream: "rate",
  channels_changed_midstream: "format",
  empty_decode: "format",
  rendered_rate_mismatch: "rate",
  riff_oversize: "write",
  header_overflow: "write",
};

const CLASS_TEXT: Readonly<Record<ExportErrorClass, string>> = {
  format: "Sonvex can't export this file's audio format",
  rate: "Sonvex couldn't confirm this file's sample rate",
  source: "The source file couldn't be read",
  temporary: "A temporary problem reading the audio",
  write: "Sonvex couldn't save the export file",
  other: "Sonvex couldn't prepare this export",
};

export function isExportCode(code: unknown): code is ExportCode {
  return typeof code === "string" && Object.prototype.hasOwnProperty.call(CLASS_OF, code);
}

export function exportErrorClass(code: string | null | undefined): ExportErrorClass {
  return isExportCode(code) ? CLASS_OF[code] : "other";
}

/** A failed region export as the page handles it. */
export class RegionExportError extends Error {
  readonly code: string | null;
  constructor(code: string | null, message: string) {
    super(message);
    this.name = "RegionExportError";
    this.code = code;
  }
}

/** A transfer stopped because a newer gesture took over; never shown. */
export class TransferSupersededError extends Error {
  constructor() {
    super("transfer superseded by a newer gesture");
    this.name = "TransferSupersededError";
  }
}

export function isSuperseded(error: unknown): boolean {
  return error instanceof TransferSupersededError;
}

/** The user text of any export failure, by the class of the code it carries. */
export function exportErrorText(error: unknown): string {
  const code = typeof error === "object" && error !== null ? (error as { code?: unknown }).code : undefined;
  return CLASS_TEXT[exportErrorClass(typeof code === "string" ? code : null)];
}

/** Where an insert landed: the DAW's name, and whether the clip waits for the user's click there. */
export interface DawInsert {
  daw: string;
  placeByClick: boolean;
}

/** The host's answer to an insert: {daw, placeByClick}, or a bare name from an older host. */
export function dawInsertOf(answer: unknown): DawInsert {
  if (typeof answer === "string") return { daw: answer || "DAW", placeByClick: false };
  const a = (typeof answer === "object" && answer !== null ? answer : {}) as { daw?: unknown; placeByClick?: unknown };
  return { daw: typeof a.daw === "string" && a.daw ? a.daw : "DAW", placeByClick: a.placeByClick === true };
}

/** The success notice of an insert of `count` sounds. */
export function insertSuccessText(inserted: DawInsert, count = 1): string {
  const lead = count > 1 ? `Sent ${count} sounds to ${inserted.daw}` : `Sent to ${inserted.daw}`;
  if (!inserted.placeByClick) return lead;
  return lead + (count > 1 ? " - click where the clips should go" : " - click where the clip should go");
}

/** The DAW named by an outcome of the form "CODE: name". */
function namedDaw(text: string, code: string): string {
  const name = text.slice(text.indexOf(code) + code.length).replace(/^:\s*/, "").trim();
  return name || "your DAW";
}

/** What the user reads when an insert into the DAW failed. */
export function insertFailureText(error: unknown): string {
  if (error instanceof RegionExportError) return exportErrorText(error) + " - nothing was sent";
  const text = hostErrorMessage(error);
  // Only these two take Insert; every other DAW answers that it takes drags.
  if (text.includes("NO_DAW")) {
    return "No open DAW found. Open Audacity or Qtractor and try again, or drag the region into your DAW.";
  }
  if (text.includes("DRAG_ONLY")) {
    const daw = namedDaw(text, "DRAG_ONLY");
    return `${daw} doesn't take sounds from Insert - drag the region into ${daw}.`;
  }
  if (text.includes("SCRIPT_PIPE_OFF")) {
    const daw = namedDaw(text, "SCRIPT_PIPE_OFF");
    return (
      `To insert into ${daw}, turn on mod-script-pipe in its Preferences → Modules and restart it` +
      ` - or drag the region into ${daw}.`
    );
  }
  if (text.includes("NO_ACCESSIBILITY")) {
    return "Insert reaches your DAW only in an X11 session. Log in to an X11 session, or drag the region into your DAW.";
  }
  return "Couldn't insert into the DAW. The sound is on your clipboard — paste it manually.";
}

/**
 * Whether a failed render shows that this host cannot render at all, so that
 * later exports need not ask: the coded refusal "unsupported", its text form,
 * or an untyped error naming the render command itself as unknown to the
 * host. A coded failure of any other kind - a 404 from the search service
 * while fetching the source among them - is an ordinary failure of that one
 * export, whatever words its message contains.
 */
export function showsRenderUnsupported(failure: unknown, command = "render_region_wav_native"): boolean {
  if (isCodedHostError(failure)) return failure.code === "unsupported";
  const text = hostErrorMessage(failure);
  if (text.startsWith("unsupported:")) return true;
  if (!text.includes(command)) return false;
  return /unknown command|not found/i.test(text);
}
