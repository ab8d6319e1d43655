import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeIpc, type FakeHandler } from "../bridge/fakeIpc";
import { createHostBridge } from "../bridge/hostBridge";
import {
  createNativePlaybackClient,
  cursorPosition,
  steadyCursorPosition,
  type Anchor,
  type DrawnCursor,
  type LoadRequest,
  type LoopState,
  type NativeLoadInfo,
} from "./nativePlayback";

const BLOCK = 2 ** 32;
const INFO: NativeLoadInfo = {
  gen: 7,
  duration_s: 10,
  source_rate: 48000,
  source_channels: 2,
  device_rate: 48000,
  streamed: false,
  source_layout: "stereo",
};

function setup(handlers: Record<string, FakeHandler> = {}, opts: { bridge?: boolean } = {}) {
  const ipc = createFakeIpc({
    native_audio_enabled: () => true,
    native_audio_client_id_base: () => 3 * BLOCK,
    native_audio_clock_now: () => 0,
    native_audio_load: () => INFO,
    native_audio_fault_state: () => null,
    native_audio_cmd: () => null,
    native_audio_cancel_load: () => null,
    native_audio_device_changed: () => null,
    ...handlers,
  });
  const bridge = createHostBridge(() => (opts.bridge === false ? null : ipc));
  const logs: string[] = [];
  const records: [string, string, unknown][] = [];
  let frameFns: (() => void)[] = [];
  const client = createNativePlaybackClient({
    invoke: bridge.invoke,
    subscribe: (event, handler, onFailed) => bridge.subscribe(event, (e) => handler(e.payload as never), onFailed),
    monoNow: () => Date.now(),
    wallNow: () => Date.now(),
    frames: {
      request: (fn) => {
        frameFns.push(fn);
        return frameFns.length;
      },
      cancel: () => {
        frameFns = [];
      },
    },
    log: (text) => logs.push(text),
    recordEvent: (event, level, fields) => records.push([event, level, fields]),
  });
  const runFrame = () => {
    const fns = frameFns;
    frameFns = [];
    for (const f of fns) f();
  };
  return { ipc, client, logs, records, runFrame, cmds: () => ipc.calls.filter((c) => c.cmd === "native_audio_cmd") };
}

function request(overrides: Partial<LoadRequest> = {}) {
  const view = { onPlayChange: vi.fn(), onTimeUpdate: vi.fn(), onFinish: vi.fn(), setCursor: vi.fn() };
  return {
    fileId: 42,
    view,
    region: { current: null as { start: number; end: number } | null },
    loopRegion: { current: false },
    loopFile: { current: false },
    initial: { volume: 0.8, rate: 1, preservePitch: true, pitch: 0 },
    onFault: vi.fn(),
    signal: new AbortController().signal,
    ...overrides,
  } satisfies LoadRequest;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => vi.useRealTimers());

const presenceCases: [Record<string, FakeHandler>, boolean, string, string, string][] = [
    [{ native_audio_enabled: () => false }, true, "refused", "audio.native_host_refused", "answered_not_true"],
    [{ native_audio_enabled: () => { throw "boom"; } }, true, "absent", "audio.native_host_absent", "invoke_rejected"],
    [{}, false, "absent", "audio.native_host_absent", "no_bridge"],
    [{ native_audio_enabled: () => new Promise(() => {}) }, true, "absent", "audio.native_host_absent", "timeout"],
];

describe("engine presence", () => {
  it.each(presenceCases)("case %# gives %s, logged once however often it is asked", async (handlers, bridge, verdict, event, fault) => {
    const t = setup(handlers, { bridge });
    const seen: string[] = [];
    t.client.onEngineVerdict((v) => seen.push(v));
    for (let i = 0; i < 2; i++) {
      const p = t.client.probeEngine();
      await vi.advanceTimersByTimeAsync(2000);
      expect(await p).toBe(verdict);
    }
    expect(t.client.hostFault()).toBe(fault);
    expect(t.records).toEqual([[event, "ERROR", { host_fault: fault }]]);
    expect(t.logs.filter((l) => l.startsWith("[sonvex-preview]"))).toHaveLength(1);
    expect(t.logs[0]).toContain(`(native_host_${verdict}: ${fault})`);
    expect(seen).toEqual([verdict]);
  });

  it("shares one probe while present and takes the id block", async () => {
    const t = setup();
    const [a, b] = [t.client.probeEngine(), t.client.probeEngine()];
    expect(a).toBe(b);
    expect(await a).toBe("present");
    await vi.advanceTimersByTimeAsync(0);
    expect(await t.client.probeEngine()).toBe("present");
    expect(t.ipc.calls.filter((c) => c.cmd === "native_audio_enabled")).toHaveLength(1);
    expect(t.ipc.calls.filter((c) => c.cmd === "native_audio_client_id_base")).toHaveLength(1);
    const late = vi.fn();
    t.client.onEngineVerdict(late);
    expect(late).toHaveBeenCalledWith("present");
  });
});

describe("id block", () => {
  it("numbers loads and commands from the block base", async () => {
    const t = setup();
    const h = await t.client.loadNative(request());
    expect(t.ipc.calls.find((c) => c.cmd === "native_audio_load")!.wire).toEqual({
      fileId: 42,
      requestId: 3 * BLOCK + 1,
      maxWaitMs: 1500,
    });
    h.seek(2.5);
    expect(t.cmds().map((c) => (c.wire.cmd as { seq: number }).seq)).toEqual([3 * BLOCK + 1, 3 * BLOCK + 2]);
    expect(t.cmds()[1].wire.cmd).toEqual({
      kind: "seek",
      seq: 3 * BLOCK + 2,
      gen: 7,
      pos_s: 2.5,
      params: {
        rate: 1,
        pitch_semitones: 0,
        preserve_pitch: true,
        volume: 0.8,
        region_start_s: null,
        region_end_s: null,
        loop_region: false,
        loop_file: false,
      },
    });
  });

  it.each([0, 1.5, -4, "12", null])("refuses a base of %j", async (value) => {
    const t = setup({ native_audio_client_id_base: () => value });
    const err = await t.client.loadNative(request()).catch((e) => e);
    expect(err.code).toBe("audio_client_unattached");
    expect(err.action).toBeNull();
    expect(err.message).toContain(`(the host answered ${String(value)})`);
    expect(t.logs.some((l) => l.includes("refusing a client id base of") && l.includes("(SONVEX-204)"))).toBe(true);
  });

  it("fails a load after 2000 ms without an answer and asks again on the next load", async () => {
    let answer: unknown = new Promise(() => {});
    const t = setup({ native_audio_client_id_base: () => answer });
    const p = t.client.loadNative(request()).catch((e) => e);
    await vi.advanceTimersByTimeAsync(2000);
    const err = await p;
    expect(err.message).toBe(
      "this page could not take an audio id block, so nothing it sends can be ordered against the engine (no answer within 2000 ms). Sonvex's interface and its audio engine are out of step for this window.",
    );
    answer = 5 * BLOCK;
    await t.client.loadNative(request());
    expect(t.ipc.calls.filter((c) => c.cmd === "native_audio_client_id_base")).toHaveLength(2);
  });

  it("never issues an id past the block", async () => {
    const t = setup({ native_audio_client_id_base: () => 4 * BLOCK - 3 });
    const h = await t.client.loadNative(request()); // load id 4B-2, sync seq 4B-2
    h.seek(1); // 4B-1
    h.seek(2); // 4B would leave block 3
    const seqs = t.cmds().map((c) => (c.wire.cmd as { seq: number }).seq);
    expect(seqs).toEqual([4 * BLOCK - 2, 4 * BLOCK - 1]);
    expect(t.logs).toContain("[native-audio] refusing to send an unordered command");
  });
});

describe("loads", () => {
  it("retries with the same request id and shrinking waits", async () => {
    let n = 0;
    const t = setup({
      native_audio_load: () => {
        if (n++ < 2) throw { code: "stream_not_open", message: "not yet" };
        return INFO;
      },
    });
    const p = t.client.loadNative(request());
    await vi.advanceTimersByTimeAsync(300);
    const h = await p;
    expect(h.sourceGen).toBe(7);
    const loads = t.ipc.calls.filter((c) => c.cmd === "native_audio_load").map((c) => c.wire);
    expect(loads.map((l) => l.maxWaitMs)).toEqual([1500, 1450, 1300]);
    expect(new Set(loads.map((l) => l.requestId)).size).toBe(1);
    expect(t.logs).toContain("[native-audio] gen 7: whole-file load (48000 Hz, 2 ch, 10.00 s, layout stereo)");
  });

  it("does not retry a busy device and cancels the failed load", async () => {
    const t = setup({ native_audio_load: () => { throw { code: "output_device_busy", message: "busy" }; } });
    await expect(t.client.loadNative(request())).rejects.toEqual({ code: "output_device_busy", message: "busy" });
    expect(t.ipc.calls.filter((c) => c.cmd === "native_audio_load")).toHaveLength(1);
    expect(t.ipc.calls.filter((c) => c.cmd === "native_audio_cancel_load").map((c) => c.wire)).toEqual([
      { requestId: 3 * BLOCK + 1 },
    ]);
  });

  it("cancels once and fails as superseded when aborted during the load", async () => {
    let finishLoad: (v: NativeLoadInfo) => void = () => {};
    const t = setup({ native_audio_load: () => new Promise((r) => (finishLoad = r)) });
    const ac = new AbortController();
    const p = t.client.loadNative(request({ signal: ac.signal })).catch((e) => e);
    await vi.advanceTimersByTimeAsync(0);
    ac.abort();
    finishLoad(INFO);
    expect(await p).toEqual({ code: "superseded", message: "load aborted before the engine was built" });
    expect(t.ipc.calls.filter((c) => c.cmd === "native_audio_cancel_load")).toHaveLength(1);
  });

  it("fails as superseded before issuing when already aborted", async () => {
    const t = setup();
    const ac = new AbortController();
    ac.abort();
    expect(await t.client.loadNative(request({ signal: ac.signal })).catch((e) => e)).toEqual({
      code: "superseded",
      message: "load aborted before it was issued",
    });
    expect(t.ipc.calls.some((c) => c.cmd === "native_audio_load")).toBe(false);
  });

  it("refuses a source that already faulted", async () => {
    const t = setup({ native_audio_fault_state: () => ({ gen: 7, code: "fill_failed", detail: "bad frame" }) });
    const err = await t.client.loadNative(request()).catch((e) => e);
    expect(err).toEqual({ code: "native_fault", message: "terminal fault before adoption (fill_failed): bad frame" });
    expect(t.ipc.listenerCount("native-audio-event")).toBe(0);
    expect(t.ipc.calls.some((c) => c.cmd === "native_audio_cancel_load")).toBe(true);
  });

  it("carries what a damaged file lost on its handle and logs it; a whole file has none", async () => {
    const lost = "the FLAC data stops after 26460 of the 132300 sample frames its header declares";
    const t = setup({ native_audio_load: () => ({ ...INFO, damaged: lost }) });
    const handle = await t.client.loadNative(request());
    expect(handle.damaged).toBe(lost);
    expect(t.logs).toContain(`[native-audio] gen 7: the file is damaged and plays only in part: ${lost}`);
    expect((await setup().client.loadNative(request())).damaged).toBeNull();
  });

  it("answers output device changes once per page", async () => {
    const t = setup();
    await t.client.loadNative(request());
    await t.client.loadNative(request());
    t.ipc.__emit("audio-output-changed", { sample_rate: 44100, output_latency_s: 0.01 });
    expect(t.ipc.calls.filter((c) => c.cmd === "native_audio_device_changed")).toHaveLength(1);
  });
});

describe("cursor", () => {
  const anchors: Anchor[] = [
    { pos: 2.0, audibleAt: 10.0, rate: 1 },
    { pos: 3.0, audibleAt: 10.5, rate: 2 },
  ];
  const noLoop = { region: null, loopRegion: false, loopFile: false };
  it.each([
    [anchors, 9.0, noLoop, 2.0],
    [anchors, 10.25, noLoop, 2.25],
    [anchors, 11.0, noLoop, 4.0],
    [[], 50, noLoop, 1.5],
    [[{ pos: 1.5, audibleAt: 0, rate: 1 }], 0.8, { region: { start: 1, end: 2 }, loopRegion: true, loopFile: false }, 1.3],
    [[{ pos: 1.5, audibleAt: 0, rate: 1 }], 0.8, { region: { start: 1, end: 2 }, loopRegion: false, loopFile: false }, 2.0],
    [[{ pos: 9, audibleAt: 0, rate: 1 }], 2.5, { region: null, loopRegion: false, loopFile: true }, 1.5],
    [[{ pos: 9, audibleAt: 0, rate: 1 }], 2.5, noLoop, 10],
    [[{ pos: 2.5, audibleAt: 0, rate: 1 }], 1, { region: { start: 1, end: 2 }, loopRegion: false, loopFile: false }, 3.5],
  ] as const)("case %# at %s", (list, t, loop, expected) => {
    expect(cursorPosition(list as Anchor[], 1.5, t, loop, 10)).toBeCloseTo(expected, 9);
  });

  // Each case: anchors (pos, audible at, rate, run), the loop, then frames [engine time, expected
  // drawn position] drawn one after the other.
  const a = (pos: number, audibleAt: number, run: number, rate = 1): Anchor => ({ pos, audibleAt, rate, run });
  const loop12 = { region: { start: 1, end: 2 }, loopRegion: true, loopFile: false };
  const steadyCases: [string, Anchor[], LoopState, [number, number][]][] = [
    // The output's latency grew by 0.3 s at 2.0: what the page drew from 2.0 on is heard later.
    ["waits for the play head when a restating anchor puts it behind", [a(0, 1, 1), a(1, 2.3, 1)], noLoop,
      [[2, 1], [2.2, 1.2], [2.3, 1.2], [2.4, 1.2], [2.55, 1.25], [2.6, 1.3]]],
    // Playback held at 0.8 from 2.0, where the file's data had not been read yet, and went on at 2.5.
    ["a hold where data is missing and its resume keep the cursor where it was", [a(0, 1, 1), a(0.8, 2, 1, 0), a(0.8, 2.5, 1)],
      noLoop, [[1.9, 0.9], [2.05, 0.9], [2.4, 0.9], [2.55, 0.9], [2.7, 1]]],
    ["engine time stepping back (a better clock offset) leaves the cursor where it was", [a(0, 1, 1)], noLoop,
      [[2, 1], [1.9, 1], [2.05, 1.05]]],
    ["a restating anchor ahead of the cursor is followed at once", [a(0, 1, 1), a(1.5, 2.1, 1)], noLoop,
      [[2, 1], [2.1, 1.5], [2.2, 1.6]]],
    ["a seek back is followed", [a(0, 1, 1), a(0.25, 2.1, 2)], noLoop, [[2, 1], [2.1, 0.25], [2.2, 0.35]]],
    ["a loop's wrap is followed", [a(1, 0, 1)], loop12, [[0.9, 1.9], [1.1, 1.1], [1.2, 1.2]]],
    ["a correction that puts the play head back before the wrap waits at the loop's start",
      [a(1, 0, 1), a(1.9, 1.1, 1)], loop12, [[1.05, 1.05], [1.1, 1.05], [1.2, 1.05], [1.3, 1.1]]],
    ["a loop set before the drawn cursor puts it in the loop", [a(0, 0, 1)], loop12, [[2.5, 1.5], [2.6, 1.6]]],
    ["anchors of no run (from an engine that gives no reason) are followed", [{ pos: 0, audibleAt: 1, rate: 1 }, { pos: 1, audibleAt: 2.3, rate: 1 }],
      noLoop, [[2.2, 1.2], [2.3, 1], [2.4, 1.1]]],
  ];
  it.each(steadyCases)("steady cursor: %s", (_what, list, loop, frames) => {
    let last: DrawnCursor | null = null;
    const drawn: number[] = [];
    for (const [t] of frames) {
      last = steadyCursorPosition(list, 0, t, loop, 10, last);
      drawn.push(Math.round(last.pos * 1000) / 1000);
    }
    expect(drawn).toEqual(frames.map(([, p]) => p));
  });
  it("a loop set while the cursor is past the loop's end is followed into it", () => {
    const list = [a(0, 0, 1)];
    const before = steadyCursorPosition(list, 0, 2.5, noLoop, 10, null);
    expect(steadyCursorPosition(list, 0, 2.6, loop12, 10, before).pos).toBeCloseTo(1.6, 9);
  });

  // The engine's own reasons: a grown latency and a drift check restate the playback, a seek moves it.
  it("never draws the cursor back while one playback goes on, and follows a seek", async () => {
    const t = setup();
    const req = request();
    await t.client.loadNative(req);
    const emit = (p: Record<string, unknown>) => t.ipc.__emit("native-audio-event", { gen: 7, ...p });
    emit({ kind: "anchor", seq: 10, pos_s: 0, mono_us: 1_000_000, latency_s: 0, rate: 1, reason: "play" });
    emit({ kind: "play_state", seq: 10, playing: true, pos_s: 0, mono_us: 1_000_000, latency_s: 0, finish: false });
    const frame = (now: number) => {
      vi.setSystemTime(now);
      t.runFrame();
      return Math.round(vi.mocked(req.view.setCursor).mock.lastCall![0] * 1000) / 1000;
    };
    const drawn = [frame(2000), frame(2200)];
    emit({ kind: "anchor", seq: 10, pos_s: 1, mono_us: 2_000_000, latency_s: 0.3, rate: 1, reason: "latency" });
    drawn.push(frame(2300), frame(2400), frame(2600));
    emit({ kind: "anchor", seq: 10, pos_s: 1.5, mono_us: 3_100_000, latency_s: 0.3, rate: 1, reason: "drift" });
    drawn.push(frame(3000), frame(3400), frame(3500));
    emit({ kind: "anchor", seq: 12, pos_s: 0.25, mono_us: 3_300_000, latency_s: 0.3, rate: 1, reason: "seek" });
    drawn.push(frame(3600), frame(3700));
    expect(drawn).toEqual([1, 1.2, 1.2, 1.2, 1.3, 1.7, 1.7, 1.7, 0.25, 0.35]);
    expect(vi.mocked(req.view.onTimeUpdate).mock.calls.map(([p]) => Math.round(p * 1000) / 1000)).toEqual(drawn);
  });

  it("follows anchors while playing and stops when the finish becomes audible", async () => {
    const t = setup();
    const req = request();
    const h = await t.client.loadNative(req);
    const emit = (p: Record<string, unknown>) => t.ipc.__emit("native-audio-event", { gen: 7, ...p });
    emit({ kind: "anchor", pos_s: 1, mono_us: 1_000_000, latency_s: 0, rate: 1 });
    emit({ kind: "play_state", playing: true, pos_s: 1, mono_us: 1_000_000, latency_s: 0, finish: false });
    emit({ kind: "anchor", pos_s: 1, mono_us: 1_000_000, latency_s: 0, rate: 1, gen: 8 });
    expect(h.isPlaying()).toBe(true);
    expect(req.view.onPlayChange).toHaveBeenCalledWith(true);
    vi.setSystemTime(1500);
    t.runFrame();
    expect(req.view.setCursor).toHaveBeenLastCalledWith(1.5);
    // Finish at engine 20.05 s; a newer play-state event would cancel it, none comes.
    emit({ kind: "play_state", playing: false, finish: true, pos_s: 10, mono_us: 20_000_000, latency_s: 0.05 });
    await vi.advanceTimersByTimeAsync(18_549);
    expect(req.view.onFinish).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(req.view.onFinish).toHaveBeenCalledTimes(1);
    expect(req.view.setCursor).toHaveBeenLastCalledWith(10);
    expect(h.isPlaying()).toBe(false);
  });

  it("leaves the cursor and the play state to its own source generation", async () => {
    const t = setup();
    const req = request();
    const h = await t.client.loadNative(req);
    const emit = (p: Record<string, unknown>) => t.ipc.__emit("native-audio-event", { gen: 7, ...p });
    emit({ kind: "anchor", pos_s: 1, mono_us: 1_000_000, latency_s: 0, rate: 1 });
    emit({ kind: "play_state", playing: true, pos_s: 1, mono_us: 1_000_000, latency_s: 0, finish: false });
    // The previous file's engine source still talks: a later anchor, a stop, a finish and a fault.
    emit({ gen: 6, kind: "anchor", pos_s: 8, mono_us: 1_200_000, latency_s: 0, rate: 2 });
    emit({ gen: 6, kind: "play_state", playing: false, finish: false, pos_s: 8, mono_us: 1_200_000, latency_s: 0 });
    emit({ gen: 6, kind: "play_state", playing: false, finish: true, pos_s: 9, mono_us: 1_200_000, latency_s: 0 });
    emit({ gen: 6, kind: "fault", code: "fill_failed", detail: "old" });
    vi.setSystemTime(1500);
    t.runFrame();
    expect(req.view.setCursor).toHaveBeenLastCalledWith(1.5);
    expect(vi.mocked(req.view.setCursor).mock.calls.flat()).not.toContain(8);
    await vi.advanceTimersByTimeAsync(1000);
    expect(vi.mocked(req.view.onPlayChange).mock.calls).toEqual([[true]]);
    expect(req.view.onFinish).not.toHaveBeenCalled();
    expect(req.onFault).not.toHaveBeenCalled();
    expect(h.isPlaying()).toBe(true);
    expect(h.isLive()).toBe(true);
  });

  // Play at rate 2 (seq 10), stop (seq 11), play again at rate 1 (seq 12); the stopped playback's
  // anchor and play state arrive late, before or after the new play's own.
  it.each(["before", "after"] as const)(
    "never follows a stopped playback's late anchor arriving %s the next play's",
    async (when) => {
      const t = setup();
      const req = request();
      const h = await t.client.loadNative(req);
      const emit = (p: Record<string, unknown>) => t.ipc.__emit("native-audio-event", { gen: 7, ...p });
      const playState = (seq: number, playing: boolean) =>
        emit({ kind: "play_state", seq, playing, pos_s: 0, mono_us: 1_000_000, latency_s: 0, finish: false });
      const stale = () => {
        emit({ kind: "anchor", seq: 10, pos_s: 1.8, mono_us: 1_900_000, latency_s: 0, rate: 2 });
        playState(10, true);
      };
      emit({ kind: "anchor", seq: 10, pos_s: 0, mono_us: 1_000_000, latency_s: 0, rate: 2 });
      playState(10, true);
      playState(11, false);
      if (when === "before") stale();
      expect(h.isPlaying()).toBe(false);
      emit({ kind: "anchor", seq: 12, pos_s: 0, mono_us: 2_500_000, latency_s: 0, rate: 1 });
      playState(12, true);
      if (when === "after") stale();
      for (const [now, expected] of [
        [2200, 0],
        [3000, 0.5],
        [3500, 1],
      ]) {
        vi.setSystemTime(now);
        t.runFrame();
        expect(req.view.setCursor).toHaveBeenLastCalledWith(expected);
      }
      // A stop the engine reports again, or late, still stops.
      playState(12, false);
      expect(h.isPlaying()).toBe(false);
    },
  );

  it("says when playback stopped because the output went away, and only then", async () => {
    const t = setup();
    const req = { ...request(), view: { ...request().view, onOutputLost: vi.fn() } };
    await t.client.loadNative(req);
    const emit = (p: Record<string, unknown>) => t.ipc.__emit("native-audio-event", { gen: 7, ...p });
    const playState = (playing: boolean, reason: string) =>
      emit({ kind: "play_state", playing, pos_s: 2, mono_us: 1_000_000, latency_s: 0, finish: false, reason });
    playState(true, "play");
    playState(false, "pause");
    playState(false, "device_lost"); // already paused: nothing was cut
    expect(req.view.onOutputLost).not.toHaveBeenCalled();
    playState(true, "resume");
    playState(false, "device_lost");
    expect(req.view.onOutputLost).toHaveBeenCalledTimes(1);
    expect(req.view.onPlayChange).toHaveBeenLastCalledWith(false);
    expect(req.view.setCursor).toHaveBeenLastCalledWith(2);
  });

  it("drops a finish overtaken by a newer play-state event", async () => {
    const t = setup();
    const req = request();
    await t.client.loadNative(req);
    const emit = (p: Record<string, unknown>) => t.ipc.__emit("native-audio-event", { gen: 7, ...p });
    emit({ kind: "play_state", playing: false, finish: true, pos_s: 10, mono_us: 1_000_000, latency_s: 0 });
    emit({ kind: "play_state", playing: true, pos_s: 0, mono_us: 1_000_000, latency_s: 0, finish: false });
    await vi.advanceTimersByTimeAsync(2000);
    expect(req.view.onFinish).not.toHaveBeenCalled();
  });

  it("reports only the first fault and stops being live", async () => {
    const t = setup();
    const req = request();
    const h = await t.client.loadNative(req);
    t.ipc.__emit("native-audio-event", { kind: "fault", gen: 7, code: "fill_failed", detail: "a" });
    t.ipc.__emit("native-audio-event", { kind: "fault", gen: 7, code: "fill_failed", detail: "b" });
    expect(req.onFault).toHaveBeenCalledTimes(1);
    expect(req.onFault).toHaveBeenCalledWith("fill_failed", "a");
    expect(h.isLive()).toBe(false);
  });

  it("sends the live region and loop flags and nothing after dispose", async () => {
    const t = setup();
    const req = request();
    const h = await t.client.loadNative(req);
    req.region.current = { start: 1, end: 2 };
    req.loopRegion.current = true;
    h.setRate(1.5, false);
    expect((t.cmds().at(-1)!.wire.cmd as { params: unknown }).params).toMatchObject({
      rate: 1.5,
      preserve_pitch: false,
      region_start_s: 1,
      region_end_s: 2,
      loop_region: true,
    });
    h.stop();
    expect(t.cmds().at(-1)!.wire.cmd).toMatchObject({ kind: "stop", tag: "engine.stop" });
    h.dispose();
    h.playPause();
    expect(t.cmds().at(-1)!.wire.cmd).toMatchObject({ kind: "stop" });
    expect(t.ipc.listenerCount("native-audio-event")).toBe(0);
  });
});

describe("engine clock", () => {
  // Each answer of the fake host comes `delays[i]` ms after its call; the host reads its clock at the end.
  function delayedClock(delays: number[]) {
    const origin = Date.now() - 5000;
    let i = 0;
    const t = setup({
      native_audio_clock_now: () => {
        vi.setSystemTime(Date.now() + delays[Math.min(i++, delays.length - 1)]);
        return (Date.now() - origin) * 1000;
      },
    });
    const clockCalls = () => t.ipc.calls.filter((c) => c.cmd === "native_audio_clock_now").length;
    const error = () => t.client.engineNow() - (Date.now() - origin) / 1000;
    const settle = async () => {
      for (let k = 0; k < 10; k++) await vi.advanceTimersByTimeAsync(0);
    };
    return { t, clockCalls, error, settle };
  }

  // A slow first answer is what the first call, which starts the runtime, gives.
  it.each([
    ["a quick answer is taken at once", [0], 1, 0],
    ["a slow first answer (the runtime starting) is replaced by a quick second", [3000, 2], 2, 0.001],
    ["slow answers throughout: the quickest of three", [3000, 400, 900], 3, 0.2],
  ])("%s", async (_name, delays, calls, error) => {
    const c = delayedClock(delays);
    const load = c.t.client.loadNative(request());
    await c.settle();
    await load;
    expect(c.clockCalls()).toBe(calls);
    expect(c.error()).toBeCloseTo(error, 6);
  });

  it("while the load's answers were all slow, the moving cursor asks again 250 ms after each sync", async () => {
    const c = delayedClock([3000, 400, 900, 100, 100, 100, 15]);
    const load = c.t.client.loadNative(request());
    await c.settle();
    await load;
    expect(c.clockCalls()).toBe(3);
    expect(c.error()).toBeCloseTo(0.2, 6);
    c.t.ipc.__emit("native-audio-event", { kind: "play_state", gen: 7, playing: true, pos_s: 0, mono_us: 0, latency_s: 0, finish: false });
    // A cursor frame `later` ms on: the clock calls made so far.
    const frameAfter = async (later: number) => {
      vi.setSystemTime(Date.now() + later);
      c.t.runFrame();
      await c.settle();
      return c.clockCalls();
    };
    expect(await frameAfter(0)).toBe(3);
    expect(await frameAfter(250)).toBe(6);
    expect(c.error()).toBeCloseTo(0.05, 6);
    expect(await frameAfter(0)).toBe(6); // within 250 ms of that sync nothing more is asked
    expect(await frameAfter(250)).toBe(7);
    expect(c.error()).toBeCloseTo(0.0075, 6);
    expect(await frameAfter(1000)).toBe(7); // trusted now: the frames ask no more
  });

  it("a slower answer, soon or long after, leaves the offset a quicker one gave", async () => {
    const c = delayedClock([10, 600]);
    await c.t.client.loadNative(request());
    expect(c.error()).toBeCloseTo(0.005, 6);
    // Later loads while the page is busy: their slow answers leave the offset as it was, and the
    // offset being known closely, no more are taken.
    for (const later of [0, 30_001]) {
      vi.setSystemTime(Date.now() + later);
      const again = c.t.client.loadNative(request());
      await c.settle();
      await again;
      expect(c.error()).toBeCloseTo(0.005, 6);
    }
    expect(c.clockCalls()).toBe(3);
  });

  it("slow answers read early and late together pin the offset down", async () => {
    // A busy page: one answer is read at the start of a slow call, the next at the end of one.
    const origin = Date.now() - 5000;
    const reads = [
      { before: 0, after: 800 },
      { before: 900, after: 0 },
    ];
    let i = 0;
    const t = setup({
      native_audio_clock_now: () => {
        const r = reads[Math.min(i++, reads.length - 1)];
        vi.setSystemTime(Date.now() + r.before);
        const answer = (Date.now() - origin) * 1000;
        vi.setSystemTime(Date.now() + r.after);
        return answer;
      },
    });
    const load = t.client.loadNative(request());
    for (let k = 0; k < 10; k++) await vi.advanceTimersByTimeAsync(0);
    await load;
    expect(t.ipc.calls.filter((c) => c.cmd === "native_audio_clock_now")).toHaveLength(2);
    expect(t.client.engineNow()).toBeCloseTo((Date.now() - origin) / 1000, 6);
  });

  it("answers from a clock that started again (a new audio runtime) replace the old offset", async () => {
    let origin = Date.now() - 5000;
    const t = setup({ native_audio_clock_now: () => (Date.now() - origin) * 1000 });
    await t.client.loadNative(request());
    origin = Date.now() - 2;
    await t.client.loadNative(request());
    expect(t.client.engineNow()).toBeCloseTo(0.002, 6);
  });

  it("keeps the previous offset when a sync fails", async () => {
    const origin = Date.now() - 5000;
    let fail = false;
    const t = setup({
      native_audio_clock_now: () => {
        if (fail) throw "runtime could not start";
        return (Date.now() - origin) * 1000;
      },
    });
    await t.client.loadNative(request());
    fail = true;
    await t.client.loadNative(request());
    expect(t.client.engineNow()).toBeCloseTo((Date.now() - origin) / 1000, 6);
  });
});

describe("surround preference", () => {
  it("sends the preference and ignores a refusal", async () => {
    const t = setup({ native_audio_surround_pref: () => { throw "no runtime"; } });
    t.client.setSurroundMonitoring(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.ipc.calls.find((c) => c.cmd === "native_audio_surround_pref")!.wire).toEqual({ enabled: false });
  });
});
