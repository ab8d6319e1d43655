// The front end's own diagnostics: structured records, batched and sent to
// the host's web log with `diag_ingest`. Recording never fails into its
// caller; outside the host nothing is recorded.

import type { HostBridge } from "./hostBridge";

export type DiagLevel = "TRACE" | "DEBUG" | "INFO" | "WARN" | "ERROR" | "FATAL";

export const LEVEL_VALUES: Readonly<Record<DiagLevel, number>> = {
  TRACE: 10,
  DEBUG: 20,
  INFO: 30,
  WARN: 40,
  ERROR: 50,
  FATAL: 60,
};

export type DiagFieldValue = string | number | boolean | null;
export type DiagFields = Record<string, DiagFieldValue>;

/** One record as the host's intake reads it. */
export interface WebDiagnosticsRecord {
  ts: string;
  mono_ms: number;
  launch_id: string;
  proc: "web";
  seq: number;
  level: DiagLevel;
  event: string;
  msg: string;
  fields: DiagFields;
}

/** Answer of `diag_launch_context`. */
export interface LaunchContext {
  launch_id: string;
  app_version: string;
  variant: string;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface DiagnosticsClock {
  /** Wall-clock milliseconds since the Unix epoch. */
  wallNow(): number;
  /** The page's monotonic clock in milliseconds. */
  monoNow(): number;
}

/** Where the error hooks listen: the window in the page. */
export interface ErrorHookTarget {
  addEventListener(type: string, listener: (event: Event) => void): void;
}

export interface WebDiagnosticsDeps {
  bridge: Pick<HostBridge, "isInsideHost" | "invoke">;
  clock: DiagnosticsClock;
  timers: Timers;
  /** Origin of mono_ms on the monotonic clock; the moment of creation when omitted. */
  monoOrigin?: number;
}

export interface WebDiagnosticsLogger {
  recordEvent(event: string, level: DiagLevel, fields?: DiagFields): void;
  flushEvents(): void;
  installErrorHooks(target: ErrorHookTarget): void;
  /** The cached launch context; null until it arrived, and for good when asking failed. */
  launchContext(): LaunchContext | null;
}

/** A timer of this length bounds ordinary records to one host call per second. */
export const FLUSH_DELAY_MS = 1000;
/** Queue length at which a flush starts at once, whatever the level. */
export const FLUSH_AT_COUNT = 50;
/**
 * Most records kept unsent (the oldest go first). The queue only grows past
 * the flush threshold while the host has not yet answered the previous batch,
 * which is also the most the host takes from one batch.
 */
export const QUEUE_CAP = 500;

export const INGEST_COMMAND = "diag_ingest";
export const LAUNCH_CONTEXT_COMMAND = "diag_launch_context";

/** The `name` of an error object ("Error" when empty), otherwise the value's type name. */
export function errorClass(value: unknown): string {
  if (value instanceof Error || Object.prototype.toString.call(value) === "[object Error]") {
    const name = (value as { name?: unknown }).name;
    return typeof name === "string" && name !== "" ? name : "Error";
  }
  return typeof value;
}

function isLaunchContext(value: unknown): value is LaunchContext {
  if (typeof value !== "object" || value === null) return false;
  const candidate = value as Record<string, unknown>;
  return (
    typeof candidate.launch_id === "string" &&
    typeof candidate.app_version === "string" &&
    typeof candidate.variant === "string"
  );
}

/**
 * Copies the fields that survive JSON as what they are. A value that is not
 * a text, number, boolean or null would make the whole batch unsendable (a
 * BigInt) or arrive as something else, so it is left out; a number that is
 * not finite goes as null, which is what JSON makes of it anyway.
 */
function cleanFields(fields: DiagFields | undefined): DiagFields {
  const out: DiagFields = {};
  if (!fields) return out;
  for (const [name, value] of Object.entries(fields)) {
    if (value === null || typeof value === "string" || typeof value === "boolean") {
      out[name] = value;
    } else if (typeof value === "number") {
      out[name] = Number.isFinite(value) ? value : null;
    }
  }
  return out;
}

export function createWebDiagnosticsLogger(deps: WebDiagnosticsDeps): WebDiagnosticsLogger {
  const { bridge, clock, timers } = deps;
  const monoOrigin = deps.monoOrigin ?? clock.monoNow();

  let seq = 0;
  let queue: WebDiagnosticsRecord[] = [];
  let timer: unknown = null;
  let sendsInFlight = 0;
  let flushWanted = false;
  let context: LaunchContext | null = null;
  let contextAsked = false;
  let hooksInstalled = false;

  function cancelTimer(): void {
    if (timer === null) return;
    timers.clearTimeout(timer);
    timer = null;
  }

  function requestLaunchContext(): void {
    if (contextAsked || !bridge.isInsideHost()) return;
    contextAsked = true;
    bridge.invoke<unknown>(LAUNCH_CONTEXT_COMMAND).then(
      (answer) => {
        if (isLaunchContext(answer)) context = answer;
      },
      () => {
        // The host stamps its own launch id; records go on with "".
      },
    );
  }

  // Only one batch is in flight at a time: while the host is busy (it holds
  // commands back during its setup step) the queue grows up to its cap
  // instead of piling up waiting requests. `force` is for page unload, the
  // last chance to send anything.
  function flush(force: boolean): void {
    if (queue.length === 0) return;
    if (sendsInFlight > 0 && !force) {
      flushWanted = true;
      return;
    }
    cancelTimer();
    const batch = queue;
    queue = [];
    sendsInFlight += 1;
    const settled = () => {
      sendsInFlight -= 1;
      if (sendsInFlight === 0 && flushWanted) {
        flushWanted = false;
        flush(false);
      }
    };
    // A failed send loses its batch: the records are not queued again.
    let sending: Promise<unknown>;
    try {
      sending = bridge.invoke<unknown>(INGEST_COMMAND, { records: batch });
    } catch (error) {
      sending = Promise.reject(error);
    }
    sending.then(settled, settled);
  }

  function recordEvent(event: string, level: DiagLevel, fields?: DiagFields): void {
    try {
      if (!bridge.isInsideHost()) return;
      requestLaunchContext();
      const ts = new Date(clock.wallNow()).toISOString();
      const monoMs = Math.max(0, Math.round(clock.monoNow() - monoOrigin));
      const record: WebDiagnosticsRecord = {
        ts,
        mono_ms: Number.isFinite(monoMs) ? monoMs : 0,
        launch_id: context?.launch_id ?? "",
        proc: "web",
        seq,
        level,
        event,
        msg: event,
        fields: cleanFields(fields),
      };
      seq += 1;
      queue.push(record);
      if (queue.length > QUEUE_CAP) queue.splice(0, queue.length - QUEUE_CAP);
      if ((LEVEL_VALUES[level] ?? 0) >= LEVEL_VALUES.ERROR || queue.length >= FLUSH_AT_COUNT) {
        cancelTimer();
        flush(false);
      } else if (timer === null) {
        timer = timers.setTimeout(() => {
          timer = null;
          flush(false);
        }, FLUSH_DELAY_MS);
      }
    } catch {
      // Diagnostics must never break the caller.
    }
  }

  function installErrorHooks(target: ErrorHookTarget): void {
    if (hooksInstalled) return;
    hooksInstalled = true;
    try {
      requestLaunchContext();
      target.addEventListener("error", (event) => {
        recordEvent("error.uncaught", "ERROR", {
          error_class: errorClass((event as ErrorEvent).error),
          where: "window",
        });
      });
      target.addEventListener("unhandledrejection", (event) => {
        recordEvent("error.uncaught", "ERROR", {
          error_class: errorClass((event as PromiseRejectionEvent).reason),
          where: "unhandledrejection",
        });
      });
      target.addEventListener("beforeunload", () => {
        try {
          flush(true);
        } catch {
          // Unloading anyway.
        }
      });
    } catch {
      // Without hooks the page still works; it just records less.
    }
  }

  return {
    recordEvent,
    flushEvents: () => {
      try {
        flush(false);
      } catch {
        // Never raises.
      }
    },
    installErrorHooks,
    launchContext: () => context,
  };
}
