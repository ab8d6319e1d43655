// What the page knows about playback failures: the load error codes, the
// retry policy of a load, the classes load errors and engine faults fall
// into, and the user texts for each class and for unreadable files.

import { isCodedHostError } from "../bridge/hostErrors";
import type { Timers } from "./hostTypes";

export type EngineVerdict = "present" | "refused" | "absent";
export type HostFault = "answered_not_true" | "invoke_rejected" | "no_bridge" | "timeout";

export interface PresenceFailure {
  code: "native_host_absent" | "native_host_refused";
  event: "audio.native_host_absent" | "audio.native_host_refused";
  message: string;
}

export function presenceFailure(verdict: EngineVerdict): PresenceFailure | null {
  if (verdict === "absent") {
    return {
      code: "native_host_absent",
      event: "audio.native_host_absent",
      message: "no native audio host answered in this page, so there is no playback engine",
    };
  }
  if (verdict === "refused") {
    return {
      code: "native_host_refused",
      event: "audio.native_host_refused",
      message: "the native audio host answered but declined to provide a playback engine",
    };
  }
  return null;
}

/** Codes the host's load command can fail with. */
export const LOAD_ERROR_CODES = [
  "file_missing",
  "file_unavailable",
  "source_fetch_failed",
  "load_failed",
  "stream_not_open",
  "output_device_busy",
  "output_device_gone",
  "output_format_refused",
  "output_open_failed",
  "superseded",
  "audio_engine_gone",
  "audio_engine_unresponsive",
  "audio_client_unattached",
] as const;

export interface RetryPolicy {
  maxAttempts: number;
  totalBudgetMs: number;
  backoffMs: readonly number[];
}

export const LOAD_RETRY_POLICY: Readonly<RetryPolicy> = Object.freeze({
  maxAttempts: 4,
  totalBudgetMs: 1500,
  backoffMs: Object.freeze([50, 150, 400]),
});

// Only failures of opening the output are worth another try: the device may
// come back within the budget. A busy device or a refused format will not.
export const RETRYABLE_LOAD_CODES: ReadonlySet<string> = new Set([
  "stream_not_open",
  "output_device_gone",
  "output_open_failed",
]);

/** The `code` of an error value when it carries a text one. */
export function errorCode(error: unknown): string | null {
  if (typeof error === "object" && error !== null) {
    const code = (error as { code?: unknown }).code;
    if (typeof code === "string") return code;
  }
  return null;
}

export function isRetryableLoadError(error: unknown): boolean {
  const code = errorCode(error);
  return code !== null && RETRYABLE_LOAD_CODES.has(code);
}

export interface RetryClock {
  now(): number;
  sleep(ms: number): Promise<void>;
}

export function timersRetryClock(timers: Timers, now: () => number = () => Date.now()): RetryClock {
  return {
    now,
    sleep: (ms) => new Promise((resolve) => timers.setTimeout(resolve, ms)),
  };
}

/**
 * Runs `attempt` until it succeeds, a failure is not retryable, the stop test
 * holds, or the time budget is spent. Each attempt is told the budget left so
 * the host never waits past it. The last failure is passed on.
 */
export async function retryLoad<T>(
  attempt: (index: number, remainingMs: number) => Promise<T>,
  clock: RetryClock,
  policy: RetryPolicy = LOAD_RETRY_POLICY,
  shouldStop: () => boolean = () => false,
): Promise<T> {
  const start = clock.now();
  const attempts = Math.max(1, policy.maxAttempts);
  let last: unknown = undefined;
  for (let index = 0; index < attempts; index++) {
    const remaining = policy.totalBudgetMs - (clock.now() - start);
    if (index > 0 && remaining <= 0) break;
    try {
      return await attempt(index, Math.max(1, remaining));
    } catch (error) {
      last = error;
      if (!isRetryableLoadError(error) || shouldStop()) throw error;
    }
    const pause = policy.backoffMs[index];
    if (pause === undefined || index === attempts - 1) break;
    if (clock.now() - start + pause >= policy.totalBudgetMs) break;
    await clock.sleep(pause);
    if (shouldStop()) throw last;
  }
  throw last;
}

export type LoadFailureClass = "unavailable" | "missing" | "format" | "read" | "other";
export type FaultClass = "decode" | "output" | "other";
export type PlaybackClass = LoadFailureClass | FaultClass;
export type UnreadableReason = "missing" | "unreachable";

function isFileUnavailable(error: unknown): error is { reason: string } {
  return (
    typeof error === "object" &&
    error !== null &&
    (error as { name?: unknown }).name === "FileUnavailableError" &&
    typeof (error as { reason?: unknown }).reason === "string"
  );
}

export function loadFailureClass(error: unknown): LoadFailureClass {
  if (isFileUnavailable(error)) return error.reason === "missing" ? "missing" : "unavailable";
  switch (errorCode(error)) {
    case "file_unavailable":
      return "unavailable";
    case "file_missing":
      return "missing";
    case "load_failed":
      return "format";
    case "source_fetch_failed":
      return "read";
    default:
      return "other";
  }
}

export function faultClass(code: string | null | undefined): FaultClass {
  if (code === "fill_failed") return "decode";
  if (code === "stream_open_failed" || code === "stream_start_failed") return "output";
  return "other";
}

const CLASS_TEXTS: Readonly<Partial<Record<PlaybackClass, string>>> = {
  format: "Sonvex can't play this file's audio format",
  read: "Sonvex couldn't read this file from its library just now - try playing it again",
  decode: "Sonvex couldn't decode this file's audio, so playback stopped",
};

/** Shown when a damaged file loads: it plays, but only the audio before the damage. */
export const DAMAGED_FILE_TEXT = "This file is damaged - Sonvex plays only the part of its audio it could read";

/** The user text of a class; null for classes that are shown some other way. */
export function classText(cls: PlaybackClass): string | null {
  return CLASS_TEXTS[cls] ?? null;
}

/** A reason header (or any reason text): "missing" stays, anything else is unreachable. */
export function unavailableReason(value: string | null | undefined): UnreadableReason {
  return value === "missing" ? "missing" : "unreachable";
}

export interface UnavailableBanner {
  lead: string;
  body: string;
}

export function unavailableBanner(reason: string | null | undefined): UnavailableBanner {
  return unavailableReason(reason) === "missing"
    ? {
        lead: "File Missing",
        body: " - It is no longer at the indexed location. Reindex the library to update the results or place it in the indexed location.",
      }
    : {
        lead: "File unavailable",
        body: " - source location couldn't be read. Check that the library is connected, then press play to try again.",
      };
}

export interface UnavailableBadge {
  label: string;
  title: string;
}

export function unavailableBadge(reason: string | null | undefined): UnavailableBadge {
  return unavailableReason(reason) === "missing"
    ? {
        label: "missing",
        title:
          "This file is no longer at the indexed location. Reindex the library to update the results or place it in the indexed location.",
      }
    : {
        label: "unavailable",
        title: "This file's source (drive, network share, or cloud sync) couldn't be read this session.",
      };
}

export interface LoadFailureRecord {
  fileId: number;
  code: string | null;
  message: string;
  [key: string]: string | number | null;
}

/** The fields a failed load is recorded with. */
export function loadFailureRecord(fileId: number, error: unknown): LoadFailureRecord {
  let message: string;
  const raw = typeof error === "object" && error !== null ? (error as { message?: unknown }).message : undefined;
  if (typeof raw === "string") message = raw;
  else if (error instanceof Error) message = error.message;
  else if (isCodedHostError(error)) message = error.message;
  else message = String(error);
  return { fileId, code: errorCode(error), message };
}
