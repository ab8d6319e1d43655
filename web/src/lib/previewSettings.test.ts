import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  adjustPitch,
  adjustRate,
  adjustVolume,
  commitTypedPitch,
  commitTypedRate,
  createDelayedWriter,
  engineHeld,
  formatHeader,
  loopFlagsFor,
  loopTitle,
  NO_RELEASES,
  readPanelSettings,
  regionDragPath,
  regionRenderPlan,
  releaseEngine,
  releaseSource,
  signedPitch,
  sourceHeld,
  timeReadout,
  toggledLoop,
  visibleWindowText,
  wholeFileWarmDue,
  zoomButtonText,
} from "./previewSettings";

const memory = (data: Record<string, string> = {}) => ({
  data,
  getItem: (k: string) => data[k] ?? null,
  setItem: (k: string, v: string) => {
    data[k] = v;
  },
});

describe("stored settings", () => {
  it.each([
    [{ "sonvex-rate": "abc" }, { rate: 1 }],
    [{ "sonvex-rate": "20" }, { rate: 10 }],
    [{ "sonvex-rate": "0.01" }, { rate: 0.1 }],
    [{ "sonvex-rate": "" }, { rate: 1 }],
    [{ "sonvex-pitch-shift": "13.456" }, { pitch: 12 }],
    [{ "sonvex-pitch-shift": "-3.456" }, { pitch: -3.46 }],
    [{ "sonvex-preserve-pitch": "false" }, { preservePitch: false }],
    [{ "sonvex-preserve-pitch": "no" }, { preservePitch: true }],
    [{ "sonvex-waveform-normalize": "true" }, { normalize: true }],
    [{ "sonvex-volume": "0.1" }, { volume: 0.8 }],
  ])("%o starts as %o", (stored, expected) => {
    expect(readPanelSettings(memory(stored))).toMatchObject(expected);
  });

  it("starts at a restored volume", () => {
    expect(readPanelSettings(null, 0.35).volume).toBe(0.35);
    expect(readPanelSettings(null, 7).volume).toBe(1);
  });

  it.each([
    ["0", 1.5, 1.5],
    ["x", 1.5, 1.5],
    ["12", 1.5, 10],
    ["0.05", 1.5, 0.1],
    [" 2.5 ", 1.5, 2.5],
  ])("typed speed %j from %s gives %s", (text, old, expected) => {
    expect(commitTypedRate(text, old)).toBe(expected);
  });

  it.each([
    ["-20", 0, -12],
    ["3.333", 0, 3.33],
    ["up", 2, 2],
    ["", 2, 2],
  ])("typed pitch %j from %s gives %s", (text, old, expected) => {
    expect(commitTypedPitch(text, old)).toBe(expected);
  });

  it("adjusts in rounded steps within bounds", () => {
    expect(adjustVolume(0.995, 0.01)).toBe(1);
    expect(adjustVolume(0.1, -0.3)).toBe(0);
    expect(adjustRate(1, 0.05)).toBe(1.05);
    expect(adjustRate(0.12, -0.05)).toBe(0.1);
    expect(adjustPitch(11.5, 1)).toBe(12);
    expect(adjustPitch(0.1, 0.2)).toBe(0.3);
  });
});

describe("delayed writes", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("writes 250 ms after the last change per key and can be cancelled", () => {
    const storage = memory();
    const w = createDelayedWriter(storage);
    w.write("sonvex-rate", "1.1");
    vi.advanceTimersByTime(200);
    w.write("sonvex-rate", "1.2");
    w.write("sonvex-pitch-shift", "2");
    vi.advanceTimersByTime(249);
    expect(storage.data).toEqual({});
    vi.advanceTimersByTime(1);
    expect(storage.data).toEqual({ "sonvex-rate": "1.2", "sonvex-pitch-shift": "2" });
    w.write("sonvex-rate", "3");
    w.cancel("sonvex-rate");
    vi.advanceTimersByTime(1000);
    expect(storage.data["sonvex-rate"]).toBe("1.2");
  });
});

describe("holds and renders ahead of time", () => {
  it("holds engine and source for a restored selection until released", () => {
    expect(engineHeld(true, NO_RELEASES, 5)).toBe(true);
    expect(engineHeld(false, NO_RELEASES, 5)).toBe(false);
    const src = releaseSource(NO_RELEASES, 5);
    expect([engineHeld(true, src, 5), sourceHeld(true, src, 5)]).toEqual([true, false]);
    const both = releaseEngine(5);
    expect([engineHeld(true, both, 5), sourceHeld(true, both, 5), sourceHeld(true, both, 6)]).toEqual([false, false, true]);
  });

  it("plans region renders of at least 10 ms in whole ms", () => {
    const base = { fileId: 3, rate: 1.25, preservePitch: true, pitch: -2, sourceHeld: false };
    expect(regionRenderPlan({ ...base, region: { start: 1, end: 1.005 } })).toBeNull();
    expect(regionRenderPlan({ ...base, region: { start: 1.5, end: 3 }, sourceHeld: true })).toBeNull();
    expect(regionRenderPlan({ ...base, region: null })).toBeNull();
    expect(regionRenderPlan({ ...base, region: { start: 1.5004, end: 3.0006 } })).toEqual({
      key: "3|1500|3001|1.25|1|-2",
      startMs: 1500,
      endMs: 3001,
    });
  });

  it.each([
    [{ rate: 1.5 }, true],
    [{ rate: 1, pitch: 2 }, true],
    [{ rate: 1, pitch: 2, preservePitch: false }, false],
    [{ rate: 1.5, playing: true }, false],
    [{ rate: 1.5, hasRegion: true }, false],
    [{ rate: 1.5, sourceHeld: true }, false],
  ])("whole-file warm %o: %s", (o, expected) => {
    expect(
      wholeFileWarmDue({ hasRegion: false, sourceHeld: false, playing: false, preservePitch: true, pitch: 0, ...o }),
    ).toBe(expected);
  });

  it("hands a drag the ready render only for the same key and no pending check", () => {
    const ready = { key: "k", path: "/r.wav" };
    expect(regionDragPath(ready, "k", new Set())).toBe("/r.wav");
    expect(regionDragPath(ready, "other", new Set())).toBeNull();
    expect(regionDragPath(ready, "k", new Set(["/r.wav"]))).toBeNull();
    expect(regionDragPath(null, "k", new Set())).toBeNull();
  });
});

describe("loop flags", () => {
  const on = { fileId: 4, region: true, file: true };
  it.each([
    ["no flags yet", null, 4, { fileId: 4, region: false, file: false }],
    ["flags of this file", on, 4, on],
    ["flags of another file", on, 5, { fileId: 5, region: false, file: false }],
  ])("%s", (_what, flags, fileId, expected) => {
    expect(loopFlagsFor(flags, fileId)).toEqual(expected);
  });

  it.each([
    ["whole file, same file", { fileId: 4, region: false, file: false }, 4, false, { fileId: 4, region: false, file: true }],
    ["region, same file", { fileId: 4, region: false, file: true }, 4, true, { fileId: 4, region: true, file: true }],
    ["a new file starts from off", { fileId: 4, region: true, file: true }, 5, false, { fileId: 5, region: false, file: true }],
  ])("L toggles: %s", (_what, flags, fileId, hasRegion, expected) => {
    expect(toggledLoop(flags, fileId, hasRegion)).toEqual(expected);
  });
});

describe("read-outs", () => {
  it("formats what the panel shows", () => {
    expect(timeReadout(65.9, 125)).toBe("1:05 / 2:05");
    expect(loopTitle(true, true)).toBe("Looping selection - click to stop at its end (L)");
    expect(loopTitle(false, false)).toBe("Loop whole file (L)");
    expect(signedPitch(2)).toBe("+2.00");
    expect(signedPitch(-0.5)).toBe("-0.50");
    expect(zoomButtonText(0, 1)).toBe("fit");
    expect(zoomButtonText(3, 1.728)).toBe("1.7×");
    expect(zoomButtonText(13, 10.699)).toBe("11×");
    expect(visibleWindowText(0.004, 75)).toBe("0:00 – 1:15");
    expect(formatHeader(44100, 2)).toBe("44.1kHz · 2ch");
  });
});
