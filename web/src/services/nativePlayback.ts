// The page's side of the host's audio engine: whether there is an engine at
// all, the page's block of ordered ids, the clock offset to the engine's
// clock, loads with a bounded retry and a cancel, playback commands with the
// current parameters, and a cursor driven by the engine's timing anchors.

import { isNoBridgeError } from "../bridge/hostBridge";
import { hostErrorMessage } from "../bridge/hostErrors";
import { browserTimers, noRecord, type HostInvoke, type RecordEvent, type Timers } from "../lib/hostTypes";
import {
  LOAD_RETRY_POLICY,
  presenceFailure,
  retryLoad,
  type EngineVerdict,
  type HostFault,
  type RetryClock,
} from "../lib/playbackErrorTable";

export const PROBE_TIMEOUT_MS = 2000;
export const ID_BLOCK_TIMEOUT_MS = 2000;
export const ID_BLOCK_SIZE = 2 ** 32;
export const MAX_ANCHORS = 16;

/** Subscribes to a host event; the returned function ends the subscription. */
export type HostSubscribe = <T>(
  event: string,
  handler: (payload: T) => void,
  onFailed?: (error: unknown) => void,
) => () => void;

export interface AnimationFrames {
  request(fn: () => void): unknown;
  cancel(handle: unknown): void;
}

export interface NativePlaybackDeps {
  invoke: HostInvoke;
  subscribe: HostSubscribe;
  timers?: Timers;
  frames?: AnimationFrames;
  /** The page's monotonic clock in ms (performance.now). */
  monoNow?: () => number;
  /** Wall clock in ms, for the load retry budget. */
  wallNow?: () => number;
  recordEvent?: RecordEvent;
  /** Console line for developers. */
  log?: (text: string, detail?: unknown) => void;
}

/** A failure raised by the client itself. */
export interface PlaybackClientError {
  code: string;
  message: string;
  action?: null;
}

/** Once the offset is known to within this many ms it is taken as it is. */
export const CLOCK_SYNC_TRUSTED_RTT_MS = 20;
/** Samples one clock sync takes at most while their answers are slow. */
export const CLOCK_SYNC_ATTEMPTS = 3;
/** While the offset comes from slow answers, the moving cursor asks again this long after a sync ends. */
export const CLOCK_RESYNC_INTERVAL_MS = 250;

const OUT_OF_STEP = ". Sonvex's interface and its audio engine are out of step for this window.";

function unattached(reason: string): PlaybackClientError {
  return { code: "audio_client_unattached", message: reason + OUT_OF_STEP, action: null };
}
const noBlock = (cause: string) =>
  unattached(
    `this page could not take an audio id block, so nothing it sends can be ordered against the engine (${cause})`,
  );
const spentBlock = (cause: string) => unattached(`this page's audio id block is spent (${cause})`);

export interface Ref<T> {
  current: T;
}

export interface Region {
  start: number;
  end: number;
}

export interface ViewCallbacks {
  onPlayChange(playing: boolean): void;
  onTimeUpdate(seconds: number): void;
  onFinish(): void;
  setCursor(seconds: number): void;
  /** Playback stopped because the output went away (the engine parked it where it was). */
  onOutputLost?(): void;
}

export interface InitialParams {
  volume: number;
  rate: number;
  preservePitch: boolean;
  pitch: number;
}

export interface NativeLoadInfo {
  gen: number;
  duration_s: number;
  source_rate: number;
  source_channels: number;
  device_rate: number;
  streamed: boolean;
  source_layout: string;
  /** Only for a damaged file, which plays the audio before the damage: what was lost. */
  damaged?: string;
}

export interface NativeParams {
  rate: number;
  pitch_semitones: number;
  preserve_pitch: boolean;
  volume: number;
  region_start_s: number | null;
  region_end_s: number | null;
  loop_region: boolean;
  loop_file: boolean;
}

export interface Anchor {
  pos: number;
  /** Engine seconds at which the anchored sample is heard. */
  audibleAt: number;
  rate: number;
  /**
   * The playback the anchor belongs to. An anchor that only restates a playback going on (see
   * RESTATING_ANCHORS) keeps the number of the one before it; any other starts a new one.
   */
  run?: number;
}

/**
 * Why the engine anchors a playback that goes on where it was: its periodic drift check, a change
 * of the output's latency, a hold where the file's data has not been read yet, and the resume
 * from that hold. Every other reason (play, seek, resume after a pause, a rate or loop change)
 * may move the play position.
 */
export const RESTATING_ANCHORS: ReadonlySet<string> = new Set(["drift", "latency", "starved", "refill"]);

export type EngineEvent =
  | {
      kind: "anchor";
      gen: number;
      seq?: number;
      pos_s: number;
      mono_us: number;
      rate: number;
      latency_s: number;
      reason?: string;
    }
  | {
      kind: "play_state";
      gen: number;
      seq?: number;
      playing: boolean;
      pos_s: number;
      mono_us: number;
      latency_s: number;
      finish: boolean;
    }
  | { kind: "fault"; gen: number; code: string; detail: string }
  | { kind: string; gen?: number; [key: string]: unknown };

export interface LoopState {
  region: Region | null;
  loopRegion: boolean;
  loopFile: boolean;
}

// The newest anchor already audible at engine time `t`.
function audibleAnchor(anchors: readonly Anchor[], t: number): Anchor | null {
  let ref: Anchor | null = null;
  for (const a of anchors) if (a.audibleAt <= t) ref = a;
  return ref;
}

// The range playback loops in, if it loops.
function loopRange(loop: LoopState, duration: number): Region | null {
  if (loop.region) return loop.loopRegion ? loop.region : null;
  return loop.loopFile ? { start: 0, end: duration } : null;
}

/**
 * Where playback is at engine time `t`: projected from the newest anchor
 * already audible, wrapped inside the loop range, held at a region's end when
 * not looping, and never past the file's end.
 */
export function cursorPosition(
  anchors: readonly Anchor[],
  held: number,
  t: number,
  loop: LoopState,
  duration: number,
): number {
  const ref = audibleAnchor(anchors, t);
  let p: number;
  if (anchors.length === 0) p = held;
  else if (!ref) p = anchors[0].pos;
  else p = ref.pos + (t - ref.audibleAt) * ref.rate;

  const range = loopRange(loop, duration);
  if (range && range.end - range.start > 0) {
    if (p >= range.end) {
      const length = range.end - range.start;
      p = range.start + ((((p - range.start) % length) + length) % length);
    }
  } else if (!range && loop.region && ref && ref.pos < loop.region.end - 0.001 && p > loop.region.end) {
    p = loop.region.end;
  }
  return Math.min(p, duration);
}

/** A drawn cursor position and the playback (anchor run) it was drawn for. */
export interface DrawnCursor {
  pos: number;
  run: number | undefined;
}

/**
 * The cursor to draw at engine time `t`, given the one drawn last: cursorPosition, except that
 * within one playback it never steps back. The page projects the play head ahead from the last
 * anchor; a later anchor or a better clock offset may put it a little behind what was drawn (the
 * output's latency grew, a buffer of sound came late). The cursor then waits where it is until
 * the play head reaches it, as the sound did. A loop's wrap is a step forward (the shorter way
 * round the loop); an anchor that starts a new run (a seek, a play) is followed wherever it goes.
 */
export function steadyCursorPosition(
  anchors: readonly Anchor[],
  held: number,
  t: number,
  loop: LoopState,
  duration: number,
  last: DrawnCursor | null,
): DrawnCursor {
  const pos = cursorPosition(anchors, held, t, loop, duration);
  const run = audibleAnchor(anchors, t)?.run;
  if (!last || run === undefined || run !== last.run) return { pos, run };
  let behind = last.pos - pos;
  const range = loopRange(loop, duration);
  if (range && range.end - range.start > 0) {
    // A cursor drawn outside the loop (the loop was just set) goes where the loop puts it.
    if (last.pos < range.start || last.pos > range.end) return { pos, run };
    const length = range.end - range.start;
    behind = ((behind % length) + length) % length;
    if (behind > length / 2) behind -= length;
  }
  return behind > 0 ? last : { pos, run };
}

export interface NativePlaybackHandle {
  readonly duration: number;
  readonly sourceGen: number;
  /** What was lost of a damaged file that plays only in part; null for a whole file. */
  readonly damaged: string | null;
  isLive(): boolean;
  isPlaying(): boolean;
  playPause(): void;
  playFromStart(): void;
  audition(position: number): void;
  seek(position: number): void;
  stop(): void;
  regionCleared(): void;
  syncLoop(): void;
  setVolume(volume: number): void;
  setRate(rate: number, preservePitch: boolean): void;
  setPitch(semitones: number): void;
  dispose(): void;
}

export interface LoadRequest {
  fileId: number;
  view: ViewCallbacks;
  region: Ref<Region | null>;
  loopRegion: Ref<boolean>;
  loopFile: Ref<boolean>;
  initial: InitialParams;
  onFault: (code: string, detail: string) => void;
  signal: AbortSignal;
}

const defaultFrames: AnimationFrames = {
  request: (fn) =>
    typeof requestAnimationFrame === "function" ? requestAnimationFrame(fn) : globalThis.setTimeout(fn, 16),
  cancel: (h) => {
    if (typeof cancelAnimationFrame === "function") cancelAnimationFrame(h as number);
    else globalThis.clearTimeout(h as ReturnType<typeof setTimeout>);
  },
};

export function createNativePlaybackClient(deps: NativePlaybackDeps) {
  const invoke = deps.invoke;
  const timers = deps.timers ?? browserTimers;
  const frames = deps.frames ?? defaultFrames;
  const monoNow = deps.monoNow ?? (() => performance.now());
  const wallNow = deps.wallNow ?? (() => Date.now());
  const record = deps.recordEvent ?? noRecord;
  const log = deps.log ?? ((text: string, detail?: unknown) => console.warn(text, detail ?? ""));

  // ---- engine presence
  let sharedProbe: Promise<EngineVerdict> | null = null;
  let verdict: EngineVerdict | null = null;
  let lastHostFault: HostFault | null = null;
  let presenceLogged = false;
  const verdictListeners = new Set<(v: EngineVerdict) => void>();

  function publish(v: EngineVerdict): void {
    if (v === verdict) return;
    verdict = v;
    for (const l of [...verdictListeners]) l(v);
  }

  function askPresence(): Promise<{ verdict: EngineVerdict; fault: HostFault | null }> {
    return new Promise((resolve) => {
      let settled = false;
      const settle = (v: EngineVerdict, fault: HostFault | null) => {
        if (settled) return;
        settled = true;
        timers.clearTimeout(timer);
        resolve({ verdict: v, fault });
      };
      const timer = timers.setTimeout(() => settle("absent", "timeout"), PROBE_TIMEOUT_MS);
      invoke<unknown>("native_audio_enabled").then(
        (answer) => (answer === true ? settle("present", null) : settle("refused", "answered_not_true")),
        (error) => settle("absent", isNoBridgeError(error) ? "no_bridge" : "invoke_rejected"),
      );
    });
  }

  function probeEngine(): Promise<EngineVerdict> {
    if (sharedProbe) return sharedProbe;
    const probe = askPresence().then(({ verdict: v, fault }) => {
      lastHostFault = fault;
      if (v !== "present") {
        sharedProbe = null;
        const failure = presenceFailure(v)!;
        if (!presenceLogged) {
          presenceLogged = true;
          log(`[sonvex-preview] ${failure.message} (${failure.code}: ${fault})`);
          record(failure.event, "ERROR", { host_fault: fault });
        }
      } else {
        ensureIdBlock().catch(() => {});
      }
      publish(v);
      return v;
    });
    sharedProbe = probe;
    return probe;
  }

  function onEngineVerdict(listener: (v: EngineVerdict) => void): () => void {
    verdictListeners.add(listener);
    if (verdict !== null) listener(verdict);
    return () => {
      verdictListeners.delete(listener);
    };
  }

  // ---- id block
  let base: number | null = null;
  let blockNumber = 0;
  let seqCounter = 0;
  let loadCounter = 0;
  let highest = 0;
  let pendingBlock: Promise<void> | null = null;

  function ensureIdBlock(): Promise<void> {
    if (base !== null) return Promise.resolve();
    if (pendingBlock) return pendingBlock;
    const request = new Promise<void>((resolve, reject) => {
      let settled = false;
      const finish = (cause: string | null) => {
        if (settled) return;
        settled = true;
        timers.clearTimeout(timer);
        pendingBlock = null;
        if (cause === null) {
          resolve();
          return;
        }
        const failure = noBlock(cause);
        log(`[native-audio] ${failure.message}`);
        reject(failure);
      };
      const timer = timers.setTimeout(
        () => finish(`no answer within ${ID_BLOCK_TIMEOUT_MS} ms`),
        ID_BLOCK_TIMEOUT_MS,
      );
      invoke<unknown>("native_audio_client_id_base").then(
        (value) => {
          if (settled) return;
          if (typeof value === "number" && Number.isSafeInteger(value) && value > highest) {
            base = value;
            blockNumber = Math.floor(value / ID_BLOCK_SIZE);
            seqCounter = value;
            loadCounter = value;
            highest = value;
            finish(null);
          } else {
            log(
              `[native-audio] refusing a client id base of ${String(value)}: not a safe integer strictly above the ${highest} already issued (SONVEX-204)`,
            );
            finish(`the host answered ${String(value)}`);
          }
        },
        (error) => finish(hostErrorMessage(error)),
      );
    });
    pendingBlock = request;
    return request;
  }

  function nextId(which: "seq" | "load"): number {
    const label = which === "seq" ? "transport seq" : "load request id";
    if (base === null) throw noBlock(`no id block for this page's ${label}`);
    const value = (which === "seq" ? seqCounter : loadCounter) + 1;
    if (Math.floor(value / ID_BLOCK_SIZE) !== blockNumber) throw spentBlock(`${label} past block ${blockNumber}`);
    if (which === "seq") seqCounter = value;
    else loadCounter = value;
    if (value > highest) highest = value;
    return value;
  }

  // ---- clock
  // The engine's clock and the page's are the same monotonic clock counted from different starts,
  // so their offset is fixed. Each answer bounds it: the engine read its clock between the call
  // (t0) and its answer (t1), so the offset lies in [answer − t1, answer − t0]. The bounds of all
  // answers hold together; a slow answer cannot undo what a quick one established, and one whose
  // bounds do not meet the others' comes from a clock that started again (a new audio runtime).
  let offsetMs: number | null = null;
  let bounds: { low: number; high: number } | null = null;

  const clockTrusted = () => bounds !== null && bounds.high - bounds.low <= CLOCK_SYNC_TRUSTED_RTT_MS;
  let syncing = false;
  let lastSyncAt = -Infinity;

  // From the cursor's frames: a frame is drawn when the page is not busy, which is when a sample
  // comes back quickly.
  function resyncWhileUntrusted(): void {
    if (clockTrusted() || syncing || monoNow() - lastSyncAt < CLOCK_RESYNC_INTERVAL_MS) return;
    void syncClock();
  }

  async function syncClock(): Promise<void> {
    syncing = true;
    try {
      await takeClockSamples();
    } finally {
      syncing = false;
      lastSyncAt = monoNow();
    }
  }

  function takeBounds(low: number, high: number): void {
    const met = bounds !== null && low <= bounds.high && high >= bounds.low;
    bounds = met ? { low: Math.max(low, bounds!.low), high: Math.min(high, bounds!.high) } : { low, high };
    offsetMs = (bounds.low + bounds.high) / 2;
  }

  async function takeClockSamples(): Promise<void> {
    // The first call starts the audio runtime and can take seconds, and a page busy drawing
    // answers late: while the bounds are wide another sample is taken (the runtime is up by then).
    for (let attempt = 0; attempt < CLOCK_SYNC_ATTEMPTS; attempt++) {
      const t0 = monoNow();
      let answer: unknown;
      try {
        answer = await invoke<number>("native_audio_clock_now");
      } catch {
        return; // The previous offset stays.
      }
      const t1 = monoNow();
      if (typeof answer !== "number" || !Number.isFinite(answer)) return;
      takeBounds(answer / 1000 - t1, answer / 1000 - t0);
      if (clockTrusted()) return;
    }
  }

  const engineNow = () => (monoNow() + (offsetMs ?? 0)) / 1000;

  // ---- output device
  let watching = false;
  function watchOutputDevice(): void {
    if (watching) return;
    watching = true;
    deps.subscribe("audio-output-changed", () => {
      invoke("native_audio_device_changed").catch(() => {});
    });
  }

  function setSurroundMonitoring(enabled: boolean): void {
    invoke("native_audio_surround_pref", { enabled }).catch(() => {});
  }

  // ---- loads
  const retryClock: RetryClock = {
    now: wallNow,
    sleep: (ms) => new Promise((resolve) => timers.setTimeout(resolve, ms)),
  };

  async function loadNative(req: LoadRequest): Promise<NativePlaybackHandle> {
    watchOutputDevice();
    await ensureIdBlock();
    if (req.signal.aborted) throw { code: "superseded", message: "load aborted before it was issued" };

    const requestId = nextId("load");
    let cancelled = false;
    const cancel = () => {
      if (cancelled) return;
      cancelled = true;
      invoke("native_audio_cancel_load", { requestId }).catch(() => {});
    };
    req.signal.addEventListener("abort", cancel);
    let info: NativeLoadInfo;
    try {
      info = await retryLoad(
        (_index, remaining) =>
          invoke<NativeLoadInfo>("native_audio_load", {
            fileId: req.fileId,
            requestId,
            maxWaitMs: Math.max(1, Math.ceil(remaining)),
          }),
        retryClock,
        LOAD_RETRY_POLICY,
        () => req.signal.aborted,
      );
    } catch (error) {
      cancel();
      throw error;
    } finally {
      req.signal.removeEventListener("abort", cancel);
    }
    if (req.signal.aborted) {
      cancel();
      throw { code: "superseded", message: "load aborted before the engine was built" };
    }

    // The clock is synced once the load has answered, not as it leaves: a load leaves as the page
    // starts drawing the new panel, and a sample taken across that drawing is far off.
    void syncClock();
    const gen = info.gen;
    log(
      `[native-audio] gen ${gen}: ${info.streamed ? "streaming" : "whole-file"} load (${info.source_rate} Hz, ${info.source_channels} ch, ${Number(info.duration_s).toFixed(2)} s, layout ${info.source_layout})`,
    );

    const damaged = typeof info.damaged === "string" ? info.damaged : null;
    if (damaged !== null) log(`[native-audio] gen ${gen}: the file is damaged and plays only in part: ${damaged}`);

    const handle = new Handle(req, gen, info.duration_s, damaged);
    handle.unlisten = deps.subscribe<EngineEvent>("native-audio-event", (event) => handle.onEvent(event));
    let fault: { gen: number; code: string; detail: string } | null = null;
    try {
      fault = await invoke<{ gen: number; code: string; detail: string } | null>("native_audio_fault_state", { gen });
    } catch {
      fault = null;
    }
    if (fault && fault.gen === gen) {
      handle.unlisten();
      cancel();
      log(`[native-audio] gen ${gen}: TERMINAL fault before adoption (${fault.code}) - ${fault.detail}`);
      throw {
        code: "native_fault",
        message: `terminal fault before adoption (${fault.code}): ${fault.detail}`,
      };
    }
    handle.send("sync");
    return handle;
  }

  class Handle implements NativePlaybackHandle {
    readonly duration: number;
    readonly sourceGen: number;
    unlisten: () => void = () => {};
    private disposed = false;
    private faulted = false;
    private playing = false;
    private rate: number;
    private preservePitch: boolean;
    private pitch: number;
    private volume: number;
    private playStates = 0;
    // The transport seq of the newest stop the engine reported: what carries this seq or an
    // older one comes from a playback that has ended, however late it arrives.
    private stoppedSeq = -Infinity;
    private anchors: Anchor[] = [];
    private run = 0;
    private drawn: DrawnCursor | null = null;
    private held = 0;
    private frame: unknown = null;

    constructor(
      private readonly req: LoadRequest,
      gen: number,
      duration: number,
      readonly damaged: string | null,
    ) {
      this.sourceGen = gen;
      this.duration = duration;
      this.rate = req.initial.rate;
      this.preservePitch = req.initial.preservePitch;
      this.pitch = req.initial.pitch;
      this.volume = req.initial.volume;
    }

    isLive = () => !this.disposed && !this.faulted;
    isPlaying = () => this.playing;

    params(): NativeParams {
      const region = this.req.region.current;
      return {
        rate: this.rate,
        pitch_semitones: this.pitch,
        preserve_pitch: this.preservePitch,
        volume: this.volume,
        region_start_s: region ? region.start : null,
        region_end_s: region ? region.end : null,
        loop_region: this.req.loopRegion.current,
        loop_file: this.req.loopFile.current,
      };
    }

    send(kind: string, extra: Record<string, unknown> = {}, tag?: string): void {
      if (this.disposed) return;
      let seq: number;
      try {
        seq = nextId("seq");
      } catch (failure) {
        log("[native-audio] refusing to send an unordered command", failure);
        return;
      }
      const cmd: Record<string, unknown> = { kind, seq, gen: this.sourceGen, params: this.params(), ...extra };
      if (tag !== undefined) cmd.tag = tag;
      invoke("native_audio_cmd", { cmd }).catch((error) => log("[native-audio] cmd failed", error));
    }

    playPause = () => this.send("play_pause");
    playFromStart = () => this.send("play", { pos_s: 0 });
    audition = (position: number) => this.send("play", { pos_s: position });
    seek = (position: number) => this.send("seek", { pos_s: position });
    stop = () => this.send("stop", {}, "engine.stop");
    regionCleared = () => this.send("sync");
    syncLoop = () => this.send("sync");
    setVolume = (volume: number) => {
      this.volume = volume;
      this.send("sync");
    };
    setRate = (rate: number, preservePitch: boolean) => {
      this.rate = rate;
      this.preservePitch = preservePitch;
      this.send("sync");
    };
    setPitch = (semitones: number) => {
      this.pitch = semitones;
      this.send("sync");
    };

    dispose = () => {
      if (this.disposed) return;
      this.disposed = true;
      this.stopCursor();
      this.unlisten();
    };

    // The cursor to draw now; remembered, so that the next frame does not step back from it.
    private drawCursor(t: number): number {
      this.drawn = steadyCursorPosition(
        this.anchors,
        this.held,
        t,
        {
          region: this.req.region.current,
          loopRegion: this.req.loopRegion.current,
          loopFile: this.req.loopFile.current,
        },
        this.duration,
        this.drawn,
      );
      return this.drawn.pos;
    }

    private startCursor(): void {
      if (this.frame !== null) return;
      const tick = () => {
        this.frame = null;
        if (!this.playing || this.disposed) return;
        resyncWhileUntrusted();
        const p = this.drawCursor(engineNow());
        this.req.view.setCursor(p);
        this.req.view.onTimeUpdate(p);
        this.frame = frames.request(tick);
      };
      this.frame = frames.request(tick);
    }

    private stopCursor(): void {
      if (this.frame !== null) frames.cancel(this.frame);
      this.frame = null;
    }

    private stopAt(pos: number, finish: boolean): void {
      this.playing = false;
      this.stopCursor();
      this.held = pos;
      this.anchors = [];
      this.drawn = null;
      this.req.view.onPlayChange(false);
      if (finish) this.req.view.onFinish();
      this.req.view.setCursor(pos);
      this.req.view.onTimeUpdate(pos);
    }

    onEvent(event: EngineEvent): void {
      if (this.disposed || event.gen !== this.sourceGen) return;
      if (event.kind === "fault") {
        if (this.faulted) return;
        const e = event as { code: string; detail: string };
        this.faulted = true;
        this.stopCursor();
        log(`[native-audio] gen ${this.sourceGen}: TERMINAL fault (${e.code}) - ${e.detail}`);
        this.req.onFault(e.code, e.detail);
        return;
      }
      const seq = "seq" in event && typeof event.seq === "number" ? event.seq : null;
      if (event.kind === "anchor") {
        if (seq !== null && seq <= this.stoppedSeq) return;
        const e = event as { pos_s: number; mono_us: number; latency_s: number; rate: number; reason?: unknown };
        if (typeof e.reason !== "string" || !RESTATING_ANCHORS.has(e.reason)) this.run += 1;
        this.anchors.push({ pos: e.pos_s, audibleAt: e.mono_us / 1_000_000 + e.latency_s, rate: e.rate, run: this.run });
        if (this.anchors.length > MAX_ANCHORS) this.anchors.splice(0, this.anchors.length - MAX_ANCHORS);
        return;
      }
      if (event.kind !== "play_state") return;
      const e = event as {
        playing: boolean;
        finish: boolean;
        pos_s: number;
        mono_us: number;
        latency_s: number;
        reason?: string;
      };
      if (seq !== null) {
        if (seq <= this.stoppedSeq && (e.playing || seq < this.stoppedSeq)) return;
        if (!e.playing) this.stoppedSeq = seq;
      }
      this.playStates += 1;
      if (e.finish) {
        const count = this.playStates;
        const waitMs = Math.max(0, (e.mono_us / 1_000_000 + e.latency_s - engineNow()) * 1000);
        timers.setTimeout(() => {
          if (this.isLive() && this.playStates === count) this.stopAt(e.pos_s, true);
        }, waitMs);
        return;
      }
      if (e.playing) {
        if (!this.playing) {
          this.playing = true;
          this.req.view.onPlayChange(true);
          this.startCursor();
        }
        return;
      }
      const lost = this.playing && e.reason === "device_lost";
      this.stopAt(e.pos_s, false);
      if (lost) this.req.view.onOutputLost?.();
    }
  }

  return {
    probeEngine,
    engineVerdict: () => verdict,
    /** Why the latest verdict is not "present"; null when it is or before the first probe. */
    hostFault: () => lastHostFault,
    onEngineVerdict,
    presenceFailure,
    setSurroundMonitoring,
    watchOutputDevice,
    loadNative,
    /** Engine clock in seconds as the page sees it now. */
    engineNow,
    /** Takes the id block now; for callers that want it before the first load. */
    ensureIdBlock,
  };
}

export type NativePlaybackClient = ReturnType<typeof createNativePlaybackClient>;
