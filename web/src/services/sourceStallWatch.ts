// Turns the engine's "stall" reports into the stall prompt: shown once the
// streamed file's source has failed to answer for 2 s, gone when it reads
// again. Reports of an older source generation than one already seen are
// stale and dropped.

import type { Timers } from "../lib/hostTypes";
import { browserTimers } from "../lib/hostTypes";
import { readStallEvent, STALL_SHOW_MS } from "../lib/outputHealth";
import { createStore, type Store } from "../lib/store";
import type { WatchHost } from "./outputBlockWatch";

export interface StallState {
  stalled: boolean;
  /** Wall-clock ms when the stall began. */
  since: number;
  error: string;
}

export const NOT_STALLED: StallState = Object.freeze({ stalled: false, since: 0, error: "" }) as StallState;

export interface SourceStallWatch extends Store<StallState> {
  start(): () => void;
  /** Asks the host to read the source again now instead of at its next retry. */
  retry(): void;
}

export function createSourceStallWatch(host: WatchHost, opts: { timers?: Timers; now?: () => number } = {}): SourceStallWatch {
  const timers = opts.timers ?? browserTimers;
  const now = opts.now ?? (() => Date.now());
  const store = createStore<StallState>(NOT_STALLED);
  let highestGen = -1;
  let pending: { timer: unknown; gen: number } | null = null;

  function cancelPending() {
    if (pending) timers.clearTimeout(pending.timer);
    pending = null;
  }

  function onEvent(payload: unknown) {
    const report = readStallEvent(payload);
    if (!report) return;
    if (report.gen < highestGen) return;
    highestGen = report.gen;
    cancelPending();
    if (!report.stalled) {
      store.setState(NOT_STALLED);
      return;
    }
    const state: StallState = { stalled: true, since: now() - report.elapsedMs, error: report.error };
    if (report.elapsedMs >= STALL_SHOW_MS) {
      store.setState(state);
      return;
    }
    const entry = {
      gen: report.gen,
      timer: timers.setTimeout(() => {
        if (pending !== entry) return;
        pending = null;
        store.setState(state);
      }, STALL_SHOW_MS - report.elapsedMs),
    };
    pending = entry;
  }

  function start(): () => void {
    if (!host.insideHost) return () => {};
    const unsubscribe = host.subscribe<unknown>("native-audio-event", onEvent);
    return () => {
      unsubscribe();
      cancelPending();
    };
  }

  return {
    getSnapshot: store.getSnapshot,
    subscribe: store.subscribe,
    start,
    retry: () => void host.invoke("native_audio_fill_poke").catch(() => {}),
  };
}
