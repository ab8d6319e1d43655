// Turns the host's reports about opening the audio output into the "output
// blocked" prompt: which kind of failure, the system's text, who holds a busy
// device, and the two remedies (retry now, open the sound settings). A failed
// open the host will retry by itself is shown only if the retry did not fix it.

import type { HostInvoke, Timers } from "../lib/hostTypes";
import { browserTimers } from "../lib/hostTypes";
import {
  outputReportDelay,
  readHolders,
  readOutputReport,
  type OutputBlockKind,
  type OutputHolder,
  type OutputStreamReport,
} from "../lib/outputHealth";
import { createStore, type Store } from "../lib/store";

/** What the watches need of the host: commands and event subscriptions, only inside the host. */
export interface WatchHost {
  insideHost: boolean;
  invoke: HostInvoke;
  /** Subscribes to a host event; the returned function ends the subscription. */
  subscribe<T>(event: string, handler: (payload: T) => void): () => void;
}

export interface OutputBlockState {
  kind: OutputBlockKind | null;
  error: string | null;
  holders: OutputHolder[];
}

export const OUTPUT_OPEN: OutputBlockState = Object.freeze({ kind: null, error: null, holders: [] }) as OutputBlockState;

export interface OutputBlockWatch extends Store<OutputBlockState> {
  start(): () => void;
  /** Asks the host to try the output again now. */
  retry(): void;
  openSoundSettings(): void;
}

export function createOutputBlockWatch(
  host: WatchHost,
  opts: { timers?: Timers; watchOutputDevice?: () => void } = {},
): OutputBlockWatch {
  const timers = opts.timers ?? browserTimers;
  const store = createStore<OutputBlockState>(OUTPUT_OPEN);
  let seq = 0;
  let pending: unknown = null;

  function cancelPending() {
    if (pending !== null) timers.clearTimeout(pending);
    pending = null;
  }

  function apply(report: OutputStreamReport, mySeq: number) {
    if (mySeq !== seq) return;
    if (report.kind === null) {
      store.setState(OUTPUT_OPEN);
      return;
    }
    store.setState({ kind: report.kind, error: report.error, holders: [] });
    if (report.kind !== "device_busy") return;
    host.invoke<unknown>("native_audio_output_holders").then(
      (answer) => {
        if (mySeq !== seq) return;
        store.setState((s) => ({ ...s, holders: readHolders(answer) }));
      },
      () => {},
    );
  }

  function onReport(payload: unknown) {
    const report = readOutputReport(payload);
    if (!report) return;
    const mySeq = ++seq;
    cancelPending();
    const delay = outputReportDelay(report);
    if (delay === 0) apply(report, mySeq);
    else
      pending = timers.setTimeout(() => {
        pending = null;
        apply(report, mySeq);
      }, delay);
  }

  function start(): () => void {
    if (!host.insideHost) return () => {};
    opts.watchOutputDevice?.();
    const unsubscribe = host.subscribe<unknown>("native-audio-stream", onReport);
    return () => {
      unsubscribe();
      cancelPending();
      seq++;
    };
  }

  return {
    getSnapshot: store.getSnapshot,
    subscribe: store.subscribe,
    start,
    retry: () => void host.invoke("native_audio_device_changed").catch(() => {}),
    openSoundSettings: () => void host.invoke("open_sound_settings").catch(() => {}),
  };
}
