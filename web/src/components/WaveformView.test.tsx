import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { encodeSnapshot } from "../lib/analysisSnapshotFixture";
import { ENGINE_REFUSED_REASON, ENGINE_STOPPED_REASON } from "../lib/waveformRules";
import type { AnalysisSource } from "../services/denseWaveformClient";
import { FileUnavailableError } from "../services/sidecarClient";
import { fakeHandle, fakeWaves } from "./fakeWaveform";
import type { RegionGestureDeps } from "./regionGestures";
import { WaveformView, type WaveformViewProps } from "./WaveformView";

vi.mock("wavesurfer.js", async () => (await import("./fakeWaveform")).waveSurferModule);
vi.mock("wavesurfer.js/dist/plugins/regions.esm.js", async () => (await import("./fakeWaveform")).regionsModule);
vi.mock("wavesurfer.js/dist/plugins/timeline.esm.js", async () => (await import("./fakeWaveform")).timelineModule);
// The real region gestures, with the hooks the view gave them kept, so a test can report bounds as a gesture would.
const gestures = vi.hoisted(() => ({ deps: null as RegionGestureDeps | null }));
vi.mock("./regionGestures", async (importOriginal) => {
  const real = await importOriginal<typeof import("./regionGestures")>();
  return {
    ...real,
    attachRegionGestures: (deps: RegionGestureDeps) => {
      gestures.deps = deps;
      return real.attachRegionGestures(deps);
    },
  };
});

type LoadRequest = { onFault: (code: string, detail: string) => void };

function engine(load: (req: LoadRequest) => Promise<unknown>) {
  return {
    probeEngine: vi.fn(() => Promise.resolve("present")),
    loadNative: vi.fn(load),
  } as unknown as NonNullable<WaveformViewProps["playback"]> & { loadNative: ReturnType<typeof vi.fn> };
}

const peaks = () => Promise.resolve({ channels: 1, peaks: [new Float32Array([0.2, 0.6, 0.3, 0.1])] });

function show(props: Partial<WaveformViewProps>) {
  const callbacks = {
    onReady: vi.fn(),
    onPlayChange: vi.fn(),
    onUnavailable: vi.fn(),
    onPlaybackUnsupported: vi.fn(),
    onDetailChange: vi.fn(),
    onRegionCreated: vi.fn(),
    onRegionChange: vi.fn(),
    onEngineHoldRelease: vi.fn(),
  };
  const view = render(
    <WaveformView fileId={4} initialDuration={2.5} fetchCoarsePeaks={vi.fn(peaks)} {...callbacks} {...props} />,
  );
  return { ...callbacks, view };
}

const settle = () => act(async () => {});
const lastDetail = (fn: ReturnType<typeof vi.fn>) => fn.mock.calls.at(-1)?.[0];

beforeEach(() => {
  fakeWaves.length = 0;
  gestures.deps = null;
});

describe("coarse peaks", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("two failed fetches are retried after 200 and 400 ms, and the waveform is drawn 600 ms in", async () => {
    vi.useFakeTimers();
    const fetchCoarsePeaks = vi
      .fn()
      .mockRejectedValueOnce(new TypeError("network"))
      .mockRejectedValueOnce(new TypeError("network"))
      .mockImplementation(peaks);
    const started = Date.now();
    show({ fetchCoarsePeaks, playback: null });
    await act(() => vi.advanceTimersByTimeAsync(199));
    expect(fetchCoarsePeaks).toHaveBeenCalledTimes(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(fetchCoarsePeaks).toHaveBeenCalledTimes(2);
    await act(() => vi.advanceTimersByTimeAsync(399));
    expect(fetchCoarsePeaks).toHaveBeenCalledTimes(2);
    expect(fakeWaves).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(fetchCoarsePeaks).toHaveBeenCalledTimes(3);
    expect(fakeWaves).toHaveLength(1);
    expect(fakeWaves[0].createdAt - started).toBe(600);
  });

  it("three failures leave the view undrawn and say so once", async () => {
    vi.useFakeTimers();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const fetchCoarsePeaks = vi.fn(() => Promise.reject(new TypeError("network")));
    show({ fetchCoarsePeaks, playback: null });
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(fetchCoarsePeaks).toHaveBeenCalledTimes(3);
    expect(fakeWaves).toHaveLength(0);
    expect(warn.mock.calls.filter((c) => c[0] === "[sonvex-preview] waveform peaks failed")).toHaveLength(1);
  });

  it("a file the service cannot read is not asked for again, and is reported once with its reason", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const fetchCoarsePeaks = vi.fn(() => Promise.reject(new FileUnavailableError(4, "missing")));
    const { onUnavailable } = show({
      fetchCoarsePeaks,
      playback: engine(() => Promise.reject(new FileUnavailableError(4, "missing"))),
    });
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(fetchCoarsePeaks).toHaveBeenCalledTimes(1);
    expect(onUnavailable.mock.calls).toEqual([["missing"]]);
  });
});

describe("the engine's answers as the panel hears them", () => {
  beforeEach(() => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });
  afterEach(() => vi.restoreAllMocks());

  it.each([
    ["load_failed", "format", null],
    ["source_fetch_failed", "read", null],
    ["stream_open_failed", null, null],
    ["file_missing", null, "missing"],
    ["file_unavailable", null, "unreachable"],
  ])("a load refused with %s: unsupported %s, unavailable %s", async (code, unsupported, unavailable) => {
    const { onPlaybackUnsupported, onUnavailable, onDetailChange, onReady } = show({
      playback: engine(() => Promise.reject({ code, message: "no" })),
    });
    await settle();
    expect(onPlaybackUnsupported.mock.calls).toEqual(unsupported ? [[unsupported]] : []);
    expect(onUnavailable.mock.calls).toEqual(unavailable ? [[unavailable]] : []);
    if (unavailable) {
      // Nothing more is said of a file that is not there.
      expect(onReady).not.toHaveBeenCalled();
      return;
    }
    // The waveform stays, from its coarse peaks, and says why nothing finer will come.
    expect(lastDetail(onDetailChange)).toEqual({ kind: "unavailable", covered: 0, reason: ENGINE_REFUSED_REASON });
    act(() => fakeWaves[0].emit("ready"));
    expect(onReady).toHaveBeenCalledWith(2.5);
  });

  it("a fill_failed fault after the file was adopted stops playback and becomes the engine-stopped detail", async () => {
    const handle = fakeHandle();
    handle.isPlaying.mockReturnValue(true);
    let req: LoadRequest | null = null;
    const { onPlaybackUnsupported, onDetailChange, onPlayChange } = show({
      playback: engine((r) => ((req = r), Promise.resolve(handle))),
    });
    await settle();
    expect(lastDetail(onDetailChange)).toEqual({ kind: "seed", covered: 0 });
    act(() => req!.onFault("fill_failed", "the file's audio stopped decoding"));
    expect(onPlaybackUnsupported.mock.calls).toEqual([["decode"]]);
    expect(onPlayChange).toHaveBeenLastCalledWith(false);
    expect(handle.dispose).toHaveBeenCalled();
    expect(lastDetail(onDetailChange)).toEqual({ kind: "unavailable", covered: 0, reason: ENGINE_STOPPED_REASON });
  });

  it("an output fault stops playback without calling the file unplayable", async () => {
    let req: LoadRequest | null = null;
    const { onPlaybackUnsupported, onDetailChange } = show({
      playback: engine((r) => ((req = r), Promise.resolve(fakeHandle()))),
    });
    await settle();
    act(() => req!.onFault("stream_open_failed", "no output"));
    expect(onPlaybackUnsupported).not.toHaveBeenCalled();
    expect(lastDetail(onDetailChange)).toEqual({ kind: "unavailable", covered: 0, reason: ENGINE_STOPPED_REASON });
  });
});

describe("sound first", () => {
  // A load the test answers when it likes.
  function slowEngine() {
    const handle = fakeHandle();
    let answer: (h: unknown) => void = () => {};
    const playback = engine(() => new Promise((r) => (answer = r)));
    return { handle, playback, answer: () => act(async () => answer(handle)) };
  }

  it("a view that plays at once draws its peaks after the play is sent", async () => {
    const { handle, playback, answer } = slowEngine();
    show({ playback, autoPlay: true });
    await settle();
    expect(playback.loadNative).toHaveBeenCalledTimes(1);
    expect(fakeWaves).toHaveLength(0);
    await answer();
    await settle();
    expect(handle.playFromStart).toHaveBeenCalledTimes(1);
    expect(fakeWaves).toHaveLength(1);
  });

  it("the peaks wait at most half a second for a slow load", async () => {
    vi.useFakeTimers();
    try {
      const { playback } = slowEngine();
      show({ playback, autoPlay: true });
      await settle(); // the peaks are in and waiting
      await act(async () => vi.advanceTimersByTime(499));
      expect(fakeWaves).toHaveLength(0);
      await act(async () => vi.advanceTimersByTime(1));
      expect(fakeWaves).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a view that does not play at once draws its peaks without waiting for the engine", async () => {
    const { playback } = slowEngine();
    show({ playback, autoPlay: false });
    await settle();
    expect(fakeWaves).toHaveLength(1);
  });
});

describe("the level of detail", () => {
  const bucketData = (n: number) => [[Array(n).fill(-0.5), Array(n).fill(0.5), Array(n).fill(0.3)]];

  function analysis(snapshot: Uint8Array): AnalysisSource {
    return { invoke: () => Promise.resolve(snapshot), listen: () => Promise.resolve(() => {}) };
  }

  it.each([
    ["coarse peaks only", null, { kind: "seed", covered: 0 }],
    [
      "half the file analysed",
      encodeSnapshot({ gen: 1, frames: 1000, covered: 500, done: [0x0f], data: bucketData(8) }),
      { kind: "partial", covered: 0.5 },
    ],
    [
      "the whole file analysed",
      encodeSnapshot({ gen: 1, flags: 1, frames: 1000, covered: 1000, done: [0xff], data: bucketData(8) }),
      { kind: "complete", covered: 1 },
    ],
    [
      "the analysis failed",
      encodeSnapshot({ gen: 1, flags: 2, frames: 1000, covered: 250, text: "decoder gave up", done: [0x03], data: bucketData(8) }),
      { kind: "unavailable", covered: 0.25, reason: "the analysis failed: decoder gave up" },
    ],
  ])("%s reads as %j", async (_name, snapshot, detail) => {
    const { onDetailChange } = show({
      playback: engine(() => Promise.resolve(fakeHandle())),
      analysis: snapshot ? analysis(snapshot) : null,
    });
    await settle();
    await settle();
    expect(lastDetail(onDetailChange)).toEqual(detail);
  });
});

describe("regions drawn on the view", () => {
  const drawRegion = (start: number, end: number) => act(() => void fakeWaves[0].regions!.addRegion({ start, end }));

  it("a region auditions from its start once the engine holds the file", async () => {
    const handle = fakeHandle();
    const { onRegionCreated, onRegionChange, onEngineHoldRelease } = show({
      enableRegions: true,
      playback: engine(() => Promise.resolve(handle)),
    });
    await settle();
    drawRegion(0.5, 1.5);
    expect(onRegionCreated).toHaveBeenCalledTimes(1);
    expect(onRegionChange).toHaveBeenLastCalledWith({ start: 0.5, end: 1.5 });
    expect(handle.audition).toHaveBeenCalledWith(0.5);
    expect(onEngineHoldRelease).not.toHaveBeenCalled();
  });

  it("a region drawn while the engine load is held releases the hold, to play from the region's start", async () => {
    const playback = engine(() => Promise.resolve(fakeHandle()));
    const { onRegionCreated, onEngineHoldRelease } = show({ enableRegions: true, deferEngine: true, playback });
    await settle();
    expect(playback.loadNative).not.toHaveBeenCalled();
    drawRegion(0.5, 1.5);
    expect(onRegionCreated).toHaveBeenCalledTimes(1);
    expect(onEngineHoldRelease.mock.calls).toEqual([[0.5]]);
  });

  it("a restored region is drawn once the waveform is ready, without announcing or playing it", async () => {
    const handle = fakeHandle();
    const { onRegionCreated, onRegionChange, onEngineHoldRelease } = show({
      enableRegions: true,
      deferEngine: true,
      initialRegion: { start: 1, end: 2 },
      playback: engine(() => Promise.resolve(handle)),
    });
    await settle();
    expect(fakeWaves[0].regions!.getRegions()).toHaveLength(0);
    act(() => fakeWaves[0].emit("ready"));
    expect(fakeWaves[0].regions!.getRegions().map((r) => [r.start, r.end])).toEqual([[1, 2]]);
    expect(onRegionChange).toHaveBeenLastCalledWith({ start: 1, end: 2 });
    expect(onRegionCreated).not.toHaveBeenCalled();
    expect(onEngineHoldRelease).not.toHaveBeenCalled();
  });

  it.each([
    ["a let-go edge plays from the region's drawn start", true, [[1.5]]],
    ["an edge still held plays nothing", false, []],
  ])("bounds a gesture reports apart from the drawn region: %s, and the panel hears the drawn bounds", async (_name, final, auditions) => {
    const handle = fakeHandle();
    const { onRegionChange } = show({ enableRegions: true, playback: engine(() => Promise.resolve(handle)) });
    await settle();
    drawRegion(1.5, 2);
    handle.audition.mockClear();
    onRegionChange.mockClear();
    // The user's last bounds, from before the view scrolled the edge on to where it is drawn.
    act(() => gestures.deps!.onBounds({ start: 0.8, end: 2 }, final));
    expect(handle.audition.mock.calls).toEqual(auditions);
    expect(onRegionChange.mock.calls).toEqual([[{ start: 1.5, end: 2 }]]);
  });

  it("a second region replaces the first", async () => {
    show({ enableRegions: true, playback: engine(() => Promise.resolve(fakeHandle())) });
    await settle();
    drawRegion(0.2, 0.4);
    drawRegion(1, 2);
    expect(fakeWaves[0].regions!.getRegions().map((r) => [r.start, r.end])).toEqual([[1, 2]]);
  });
});

describe("an edge dragged through the view", () => {
  let frames: FrameRequestCallback[];

  beforeEach(() => {
    if (typeof window.PointerEvent === "undefined") {
      (window as unknown as { PointerEvent: typeof MouseEvent }).PointerEvent = class extends MouseEvent {} as never;
    }
    frames = [];
    vi.stubGlobal("requestAnimationFrame", (fn: FrameRequestCallback) => frames.push(fn));
    vi.stubGlobal("cancelAnimationFrame", () => {});
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    fakeWaves[0]?.getWrapper().parentElement?.remove();
  });

  /** The 2.5 s file drawn 2500 px wide (1 px a millisecond) in a 1000 px view scrolled to 1 s. */
  function zoomed() {
    const wrapper = fakeWaves[0].getWrapper();
    const scroller = wrapper.parentElement!;
    document.body.appendChild(scroller);
    let scrollLeft = 1000;
    Object.defineProperty(scroller, "scrollLeft", { get: () => scrollLeft, set: (v: number) => (scrollLeft = Math.max(0, v)) });
    scroller.getBoundingClientRect = () => ({ left: 0, right: 1000 }) as DOMRect;
    wrapper.getBoundingClientRect = () => ({ left: -scrollLeft, width: 2500 }) as DOMRect;
    return { scroller };
  }

  const pointer = (type: string, target: EventTarget, x: number, buttons = 1) =>
    target.dispatchEvent(new PointerEvent(type, { bubbles: true, composed: true, button: 0, buttons, clientX: x }));

  it("a start edge the view scrolled further on plays from where it was let go, as it is drawn", async () => {
    const handle = fakeHandle();
    handle.duration = 2.5;
    const { onRegionChange } = show({ enableRegions: true, playback: engine(() => Promise.resolve(handle)) });
    await settle();
    act(() => void fakeWaves[0].regions!.addRegion({ start: 1.5, end: 2 }));
    const view = zoomed();
    const region = fakeWaves[0].regions!.getRegions()[0];
    fakeWaves[0].getWrapper().appendChild(region.element);
    const left = region.element.querySelector('[part~="region-handle-left"]')!;
    act(() => {
      pointer("pointerdown", left, 500); // on the start edge at 1.5 s
      pointer("pointermove", document, -200); // 200 px left of the view: 0.8 s
    });
    expect(region.start).toBeCloseTo(0.8);
    // Two frames 50 ms apart: the view scrolls 48 px, then 150 px, and the held edge goes with it.
    act(() => {
      for (const t of [1000, 1050]) frames.splice(0).forEach((fn) => fn(t));
    });
    expect(view.scroller.scrollLeft).toBeCloseTo(1000 - 48 - 150);
    expect(region.start).toBeCloseTo(0.602);
    handle.audition.mockClear();
    act(() => void pointer("pointerup", document, -200, 0));
    expect(onRegionChange).toHaveBeenLastCalledWith({ start: region.start, end: 2 });
    expect(handle.audition.mock.calls).toEqual([[region.start]]);
  });
});
