// Applying a zoom stage re-lays out the whole waveform, which can take long on
// big files. Requests are coalesced: the latest stage wins, and an application
// waits until three times the cost of the previous one (at most 800 ms) has
// passed since that one ended, then runs on the next animation frame.

import { zoomThrottleMs } from "./waveformRules";

export interface ZoomSchedulerDeps {
  now: () => number;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (id: unknown) => void;
  requestFrame: (fn: () => void) => unknown;
  cancelFrame: (id: unknown) => void;
  /** Applies a stage; false when the drawing cannot zoom yet (nothing is timed then). */
  apply: (stage: number) => boolean;
}

export interface ZoomScheduler {
  request(stage: number): void;
  /** Whether an application is waiting. */
  pending(): boolean;
  dispose(): void;
}

export function createZoomScheduler(deps: ZoomSchedulerDeps): ZoomScheduler {
  let wanted: number | null = null;
  let timer: unknown = null;
  let frame: unknown = null;
  let lastEnd = -Infinity;
  let lastCost = 0;
  let disposed = false;

  function runFrame(): void {
    frame = null;
    if (disposed || wanted === null) return;
    const stage = wanted;
    wanted = null;
    const started = deps.now();
    if (deps.apply(stage)) {
      lastEnd = deps.now();
      lastCost = lastEnd - started;
    }
  }

  function schedule(): void {
    if (timer !== null || frame !== null) return;
    const wait = lastEnd + zoomThrottleMs(lastCost) - deps.now();
    if (wait > 0) {
      timer = deps.setTimer(() => {
        timer = null;
        if (!disposed) frame = deps.requestFrame(runFrame);
      }, wait);
    } else {
      frame = deps.requestFrame(runFrame);
    }
  }

  return {
    request(stage) {
      if (disposed) return;
      wanted = stage;
      schedule();
    },
    pending: () => wanted !== null,
    dispose() {
      disposed = true;
      wanted = null;
      if (timer !== null) deps.clearTimer(timer);
      if (frame !== null) deps.cancelFrame(frame);
      timer = frame = null;
    },
  };
}
