// Pulls the engine's analysis of one source generation as it progresses, and
// watches that the detail keeps arriving.

import { browserTimers, type Timers } from "../lib/hostTypes";
import { readAnalysisSnapshot, type AnalysisSnapshot, type DetailVerdict } from "../lib/analysisSnapshot";

export type { DetailVerdict };

export interface AnalysisProgressEvent {
  gen: number;
  revision: number;
  frames?: number;
  covered_frames?: number;
  complete?: boolean;
  failed?: boolean;
}

export interface AnalysisSource {
  /** `native_audio_analysis` {gen, sinceRevision}: the raw snapshot bytes. */
  invoke(gen: number, sinceRevision: number): Promise<ArrayBuffer | ArrayBufferView>;
  /** Subscribes to "native-audio-analysis"; resolves with the unlisten function. */
  listen(handler: (event: AnalysisProgressEvent) => void): Promise<() => void>;
}

/**
 * Follows the analysis of generation `gen`: one pull at a time, progress
 * events during a pull coalesce into one more pull, and only new revisions
 * reach `onSnapshot`. Returns the dispose function.
 */
export function followAnalysis(
  gen: number,
  source: AnalysisSource,
  onSnapshot: (snapshot: AnalysisSnapshot) => void,
): () => void {
  let since = 0;
  let lastDelivered = -1;
  let inFlight = false;
  let again = false;
  let disposed = false;
  let unlisten: (() => void) | null = null;

  function pull(): void {
    if (disposed) return;
    if (inFlight) {
      again = true;
      return;
    }
    inFlight = true;
    Promise.resolve()
      .then(() => source.invoke(gen, since))
      .then(
        (bytes) => {
          if (disposed) return;
          const reply = readAnalysisSnapshot(bytes);
          if (!reply || reply.gen !== gen) return;
          since = reply.revision;
          if (reply.unchanged) return;
          if (reply.revision !== lastDelivered) {
            lastDelivered = reply.revision;
            onSnapshot(reply);
          }
        },
        () => {
          // The next progress event pulls again.
        },
      )
      .finally(() => {
        inFlight = false;
        if (again && !disposed) {
          again = false;
          pull();
        }
      });
  }

  source
    .listen((event) => {
      if (!disposed && event.gen === gen && event.revision > lastDelivered) pull();
    })
    .then(
      (fn) => {
        if (disposed) fn();
        else unlisten = fn;
        pull();
      },
      () => pull(),
    );

  return () => {
    disposed = true;
    unlisten?.();
    unlisten = null;
  };
}

export interface WatchdogOptions {
  firstMs?: number;
  stallMs?: number;
}

const sameVerdict = (a: DetailVerdict, b: DetailVerdict) =>
  a === b || (a !== null && b !== null && a.kind === b.kind && a.reason === b.reason);

/** Turns missing or stalled detail into a verdict the view can show. */
export function detailWatchdog(
  onVerdict: (verdict: DetailVerdict) => void,
  timers: Timers = browserTimers,
  options: WatchdogOptions = {},
) {
  const firstMs = options.firstMs ?? 5000;
  const stallMs = options.stallMs ?? 20000;
  let timer: unknown = null;
  let noted = false;
  let current: DetailVerdict = null;
  let disposed = false;

  const clear = () => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
  };
  const set = (next: DetailVerdict) => {
    if (disposed || sameVerdict(current, next)) return;
    current = next;
    onVerdict(next);
  };

  return {
    armed(): void {
      if (disposed) return;
      clear();
      noted = false;
      timer = timers.setTimeout(() => {
        timer = null;
        if (!noted) {
          set({
            kind: "never_arrived",
            reason: `no detail arrived within ${Math.round(firstMs / 1000)} s of the native load`,
          });
        }
      }, firstMs);
    },
    noteUpdate(snapshot: Pick<AnalysisSnapshot, "complete" | "failed">): void {
      if (disposed) return;
      noted = true;
      clear();
      if (snapshot.failed !== null && !snapshot.complete) {
        set({ kind: "failed", reason: "the analysis failed: " + snapshot.failed });
        return;
      }
      set(null);
      if (!snapshot.complete) {
        timer = timers.setTimeout(() => {
          timer = null;
          set({
            kind: "stalled",
            reason: `the detail stopped arriving for ${Math.round(stallMs / 1000)} s before it was complete`,
          });
        }, stallMs);
      }
    },
    dispose(): void {
      disposed = true;
      clear();
    },
    verdict: (): DetailVerdict => current,
  };
}
