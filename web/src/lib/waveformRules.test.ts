import { describe, expect, it } from "vitest";
import {
  createPinchZoom,
  createWheelZoom,
  detailChanged,
  detailOf,
  fitRulerLabels,
  ticksUnderLabels,
  maxZoomStage,
  scrollToKeepInView,
  zoomCentre,
  zoomState,
  zoomThrottleMs,
  ENGINE_STOPPED_REASON,
} from "./waveformRules";
import { coarseToWaveform, type AnalysisSnapshot, type WaveformRecord } from "./analysisSnapshot";

describe("zoom stages", () => {
  it.each([
    [1000, 10, 16],
    [1000, 2, 7],
    [1000, 0.4, 0],
    [1000, 100_000, 40],
    [0, 10, 0],
    [1000, 0, 0],
  ])("width %s for %s s allows stages up to %s", (width, duration, max) => {
    expect(maxZoomStage(width, duration)).toBe(max);
  });

  it("holds a request to the allowed range", () => {
    expect(zoomState(20, 16)).toEqual({ stage: 16, multiplier: 1.2 ** 16, canZoomIn: false, canZoomOut: true });
    expect(zoomState(-1, 16)).toEqual({ stage: 0, multiplier: 1, canZoomIn: true, canZoomOut: false });
  });

  it("throttles to three times the last application, at most 800 ms", () => {
    expect(zoomThrottleMs(100)).toBe(300);
    expect(zoomThrottleMs(500)).toBe(800);
  });

  it.each([
    [{ previousStage: 2, userScrolled: true }, 50],
    [{ previousStage: 0, userScrolled: true }, 3],
    [{ previousStage: 2, userScrolled: false }, 3],
  ])("centres by the rules (%o)", (o, expected) => {
    expect(zoomCentre({ ...o, viewMiddle: 50, region: { start: 2, end: 4 }, currentTime: 7 })).toBe(expected);
    expect(zoomCentre({ previousStage: 0, userScrolled: false, viewMiddle: 50, region: null, currentTime: 7 })).toBe(7);
  });

  it("steps the wheel by summed deltas at most once per 60 ms", () => {
    const wheel = createWheelZoom();
    expect(wheel(-5, 0)).toBe(0);
    expect(wheel(-7, 10)).toBe(1);
    expect(wheel(-30, 30)).toBe(0); // too soon after the last step
    expect(wheel(0, 80)).toBe(1);
    expect(wheel(12, 200)).toBe(-1);
  });

  it("steps a pinch by a factor of 1.09", () => {
    const pinch = createPinchZoom();
    pinch.begin(1);
    expect(pinch.update(1.08)).toBe(0);
    expect(pinch.update(1.09)).toBe(1);
    expect(pinch.update(1.0)).toBe(-1);
  });
});

describe("detail", () => {
  const snap = (o: Partial<AnalysisSnapshot>): AnalysisSnapshot =>
    ({ frames: 1000, coveredFrames: 400, complete: false, failed: null, ...o }) as AnalysisSnapshot;
  const seed = coarseToWaveform([new Float32Array([0.5])]);
  const native = (trueMinMax: boolean): WaveformRecord => ({ ...seed, source: "native", trueMinMax });

  it.each([
    [{ drawn: native(true), verdict: { kind: "stalled" as const, reason: "r" } }, { kind: "complete", covered: 1 }],
    [{ verdict: { kind: "stalled" as const, reason: "slow" }, snapshot: snap({}) }, { kind: "unavailable", covered: 0.4, reason: "slow" }],
    [{ snapshot: snap({ failed: "bad" }) }, { kind: "unavailable", covered: 0.4, reason: "the analysis failed: bad" }],
    [{ snapshot: snap({ failed: "bad", complete: true }) }, { kind: "partial", covered: 0.4 }],
    [{ engineReason: ENGINE_STOPPED_REASON, drawn: seed }, { kind: "unavailable", covered: 0, reason: ENGINE_STOPPED_REASON }],
    [{ snapshot: snap({ frames: 0 }) }, { kind: "partial", covered: 0 }],
    [{ drawn: seed }, { kind: "seed", covered: 0 }],
    [{}, null],
  ])("case %#", (input, expected) => {
    expect(detailOf({ drawn: null, verdict: null, snapshot: null, engineReason: null, ...input })).toEqual(expected);
  });

  it("reports coverage moves of 0.005 or more only", () => {
    const a = { kind: "partial" as const, covered: 0.5 };
    expect(detailChanged(a, { ...a, covered: 0.504 })).toBe(false);
    expect(detailChanged(a, { ...a, covered: 0.505 })).toBe(true);
    expect(detailChanged(a, { kind: "seed", covered: 0.5 })).toBe(true);
    expect(detailChanged(null, a)).toBe(true);
  });
});

describe("ruler and scrolling", () => {
  it("draws an overflowing last label left of its tick and hides what it covers", () => {
    const labels = [
      { x: 0, width: 30 },
      { x: 100, width: 30 },
      { x: 180, width: 30 },
      { x: 195, width: 30 },
    ];
    expect(fitRulerLabels(labels, 200)).toEqual(["right", "right", "unlabeled", "left"]);
    // A label that fits neither side stays where it is.
    expect(fitRulerLabels([{ x: 10, width: 300 }], 200)).toEqual(["right"]);
  });

  it.each([
    // A label right of its tick at 0 covers 3..33: the ticks at 10, 20 and 30 lie under it, 40 does not.
    ["right of its tick", [{ x: 0, width: 30 }], ["right"], [10, 20, 30, 34, 35, 40], [true, true, true, true, false, false]],
    // Left of its tick at 200 it covers 167..197.
    ["left of its tick", [{ x: 200, width: 30 }], ["left"], [160, 166, 180, 198, 199], [false, true, true, true, false]],
    ["hidden", [{ x: 0, width: 30 }], ["unlabeled"], [10, 20], [false, false]],
  ] as const)("hides the ticks under a label placed %s", (_what, labels, places, ticks, hidden) => {
    expect(ticksUnderLabels(labels, places, ticks)).toEqual(hidden);
  });

  it("scrolls a time outside the view to the middle", () => {
    const base = { pxPerSecond: 100, scrollLeft: 0, viewWidth: 500, totalWidth: 2000 };
    expect(scrollToKeepInView({ ...base, time: 3 })).toBeNull();
    expect(scrollToKeepInView({ ...base, time: 10 })).toBe(750);
    expect(scrollToKeepInView({ ...base, time: 19.9 })).toBe(1500);
    expect(scrollToKeepInView({ ...base, time: 10, totalWidth: 400 })).toBeNull();
  });
});
