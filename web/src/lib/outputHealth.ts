// Pure rules and texts of two audio-health prompts: the output device that
// could not be opened, and a streamed file whose source stopped answering.

export const OUTPUT_KINDS = ["device_busy", "device_gone", "format_refused", "other"] as const;
export type OutputBlockKind = (typeof OUTPUT_KINDS)[number];

/** Extra wait, after the host's own announced retry, before a non-busy error is shown. */
export const OUTPUT_RETRY_GRACE_MS = 500;
/** A stall shows once it has lasted this long. */
export const STALL_SHOW_MS = 2000;

export interface OutputHolder {
  pid: number;
  name: string;
}

/** One "native-audio-stream" report as the watch reads it. */
export type OutputStreamReport =
  | { kind: null }
  | { kind: OutputBlockKind; error: string | null; retryInMs: number | null };

/**
 * An "open" report clears the block; an "error" report with one of the four
 * codes sets it; any other payload is ignored (null).
 */
export function readOutputReport(payload: unknown): OutputStreamReport | null {
  if (typeof payload !== "object" || payload === null) return null;
  const p = payload as Record<string, unknown>;
  if (p.state === "open") return { kind: null };
  if (p.state !== "error") return null;
  const code = p.code;
  if (typeof code !== "string" || !(OUTPUT_KINDS as readonly string[]).includes(code)) return null;
  const retry = p.retry_in_ms;
  return {
    kind: code as OutputBlockKind,
    error: typeof p.error === "string" ? p.error : null,
    retryInMs: typeof retry === "number" && Number.isFinite(retry) && retry >= 0 ? retry : null,
  };
}

/**
 * How long to wait before applying a report: a failed open that the host is
 * about to retry by itself does not flash a prompt (a busy device shows at once).
 */
export function outputReportDelay(report: OutputStreamReport): number {
  if (report.kind === null || report.kind === "device_busy" || report.retryInMs === null) return 0;
  return report.retryInMs + OUTPUT_RETRY_GRACE_MS;
}

/** The holders answered by the host, keeping only well-formed entries. */
export function readHolders(answer: unknown): OutputHolder[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter(
    (h): h is OutputHolder =>
      typeof h === "object" && h !== null && typeof h.pid === "number" && typeof h.name === "string",
  );
}

const HOLDER_NAMES: Record<string, string> = {
  "ms-teams": "Microsoft Teams",
  teams: "Microsoft Teams",
  discord: "Discord",
  zoom: "Zoom",
  chrome: "Google Chrome",
  msedge: "Microsoft Edge",
  firefox: "Firefox",
  spotify: "Spotify",
};

export function holderDisplayName(name: string): string {
  return HOLDER_NAMES[name.toLowerCase()] ?? name;
}

/** The holders' display names joined by ", ", or null when none is known. */
export function holdersText(holders: readonly OutputHolder[]): string | null {
  return holders.length === 0 ? null : holders.map((h) => holderDisplayName(h.name)).join(", ");
}

export const OUTPUT_BLOCK_CONSEQUENCE = "Sonvex cannot play any audio until the output opens.";
/** Said when playback stops because the output it played on went away. */
export const OUTPUT_LOST_TEXT = "Playback stopped because the audio output went away - press Play to go on from here";
export const OUTPUT_RETRY_TITLE = "Try to reconnect to the audio output now";
export const OUTPUT_SETTINGS_TITLE = "Open the system sound settings to pick a different output";

export interface OutputBlockCopy {
  summary: string;
  explanation: string;
  advice: string;
  retry: boolean;
  soundSettings: boolean;
}

export function outputBlockCopy(kind: OutputBlockKind, holders: readonly OutputHolder[]): OutputBlockCopy {
  const who = holdersText(holders);
  switch (kind) {
    case "device_busy":
      return {
        summary: who ? `Audio output is in use by ${who}` : "Audio output is in use by another application",
        explanation: `${who ?? "Another application"} has taken control of your audio output.`,
        advice:
          "Sonvex reconnects automatically when the device is released - or close " +
          (who ?? "the other application") +
          ", pick a different output in your system sound settings, or retry now.",
        retry: true,
        soundSettings: true,
      };
    case "device_gone":
      return {
        summary: "No audio output device",
        explanation:
          "Sonvex found no audio output device - none is configured, or the one it was using was disconnected.",
        advice:
          "Connect an output device or pick one in your system sound settings; Sonvex reconnects on its own when one appears. You can also retry now.",
        retry: true,
        soundSettings: true,
      };
    case "format_refused":
      return {
        summary: "Audio device refused Sonvex's output format",
        explanation: "Your audio device refused the output format Sonvex asked for, so Sonvex cannot open it.",
        advice:
          "Pick a different output, or change this device's format in your system sound settings. Retrying the same device will not help - Sonvex reconnects by itself once the device or its format changes.",
        retry: false,
        soundSettings: true,
      };
    case "other":
      return {
        summary: "Sonvex could not open the audio output",
        explanation: "Sonvex could not open your audio output device.",
        advice:
          "Retry, or pick a different output in your system sound settings. Sonvex also reconnects by itself when the audio device changes.",
        retry: true,
        soundSettings: true,
      };
  }
}

// ---------------------------------------------------------------------------
// Source stall

export interface StallReport {
  gen: number;
  stalled: boolean;
  elapsedMs: number;
  error: string;
}

/** A "stall" engine event, or null for any other event. */
export function readStallEvent(payload: unknown): StallReport | null {
  if (typeof payload !== "object" || payload === null) return null;
  const p = payload as Record<string, unknown>;
  if (p.kind !== "stall" || typeof p.gen !== "number" || typeof p.stalled !== "boolean") return null;
  const elapsed = typeof p.elapsed_ms === "number" && Number.isFinite(p.elapsed_ms) ? Math.max(0, p.elapsed_ms) : 0;
  return { gen: p.gen, stalled: p.stalled, elapsedMs: elapsed, error: typeof p.error === "string" ? p.error : "" };
}

export const STALL_SUMMARY = "Source not responding - retrying";
export const STALL_BODY =
  "The audio is on a drive or share that has stopped answering. Sonvex is holding your place and retrying automatically - playback resumes the moment it comes back. Check the drive or network connection, or retry now.";
export const STALL_RETRY_TITLE = "Try the source again now instead of waiting for the next retry";

/** The stall banner's lead, counting whole seconds since the stall began. */
export function stallLead(since: number, now: number): string {
  const s = Math.floor(Math.max(0, now - since) / 1000);
  return "This file's source is not responding" + (s > 0 ? ` (${s}s)` : "") + ".";
}
