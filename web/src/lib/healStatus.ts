// The models heal as the page shows it: the host's snapshot, whether a heal
// runs, its progress text by phase, its byte counts, and the fault alert's
// summary once a heal has ended badly.

export interface HealSnapshot {
  phase: string;
  modelsVersion: string;
  downloadedBytes: number | null;
  totalBytes: number | null;
  error: string | null;
  canRetry: boolean;
}

/** What the page holds until the host has answered. */
export const IDLE_HEAL: HealSnapshot = {
  phase: "idle",
  modelsVersion: "",
  downloadedBytes: null,
  totalBytes: null,
  error: null,
  canRetry: false,
};

const RUNNING = new Set(["checking", "waiting", "downloading", "verifying", "installing"]);

export function isHealRunning(s: Pick<HealSnapshot, "phase"> | null | undefined): boolean {
  return !!s && RUNNING.has(s.phase);
}

/** A heal at rest after a failure: the previous models still work ("degraded"), or none do ("failed"). */
export function isHealFault(s: Pick<HealSnapshot, "phase"> | null | undefined): boolean {
  return s?.phase === "degraded" || s?.phase === "failed";
}

/** No sound-matching models work: the heal failed without earlier ones to fall back on. */
export function modelsUnavailable(s: Pick<HealSnapshot, "phase"> | null | undefined): boolean {
  return s?.phase === "failed";
}

export function healText(phase: string): string {
  switch (phase) {
    case "waiting":
      return "Waiting for another Sonvex window to finish restoring the models";
    case "downloading":
      return "Restoring sound-matching models";
    case "verifying":
      return "Verifying downloaded models";
    case "installing":
      return "Installing models";
    default:
      return "Checking sound-matching models";
  }
}

/** Decimal units: 2.5 GB, 12 MB, 512 KB (never below 1 KB). */
export function sizeText(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  return `${Math.max(1, Math.round(bytes / 1e3))} KB`;
}

export interface HealProgress {
  text: string;
  /** "512 KB / 2.5 GB" while downloading with a known total. */
  counts: string | null;
  title: string;
  /** The download can be stopped (and resumes later). */
  cancellable: boolean;
}

export function healProgress(s: HealSnapshot): HealProgress {
  const text = healText(s.phase);
  const known = s.phase === "downloading" && typeof s.totalBytes === "number";
  const counts = known ? `${sizeText(s.downloadedBytes ?? 0)} / ${sizeText(s.totalBytes!)}` : null;
  return { text, counts, title: counts ? `${text} - ${counts}` : text, cancellable: known };
}

export const HEAL_CANCEL_TITLE = "Stop the download (it resumes where it left off)";

export function modelsFaultSummary(phase: string): string {
  return phase === "degraded" ? "Sound-matching models are outdated" : "Sound-matching models unavailable";
}

/** The fault banner's text: the heal's error, or a plain word when it gave none. */
export function modelsFaultError(s: Pick<HealSnapshot, "error">): string {
  return s.error || "download failed";
}

/** Reads a "models-heal:state" payload or a query answer; null when it is not a snapshot. */
export function readHealSnapshot(v: unknown): HealSnapshot | null {
  if (typeof v !== "object" || v === null) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.phase !== "string") return null;
  const count = (x: unknown) => (typeof x === "number" && Number.isFinite(x) && x >= 0 ? x : null);
  return {
    phase: o.phase,
    modelsVersion: typeof o.modelsVersion === "string" ? o.modelsVersion : "",
    downloadedBytes: count(o.downloadedBytes),
    totalBytes: count(o.totalBytes),
    error: typeof o.error === "string" ? o.error : null,
    canRetry: o.canRetry === true,
  };
}
