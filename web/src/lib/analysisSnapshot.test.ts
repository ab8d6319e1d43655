import { describe, expect, it } from "vitest";
import {
  coarseToWaveform,
  indexRamp,
  laneColumns,
  mergeWaveform,
  readAnalysisSnapshot,
  waveformRenderer,
  type AnalysisSnapshot,
} from "./analysisSnapshot";
import { encodeSnapshot } from "./analysisSnapshotFixture";

const oneChannel = (n: number) => [[new Array(n).fill(-0.5), new Array(n).fill(0.5), new Array(n).fill(0.3)]];

describe("readAnalysisSnapshot", () => {
  it.each([
    ["53 bytes", encodeSnapshot({ flags: 4 }).slice(0, 53)],
    ["another magic", encodeSnapshot({ magic: "SVXB", data: oneChannel(3) })],
    ["version 2", encodeSnapshot({ version: 2, data: oneChannel(3) })],
    ["gen 0", encodeSnapshot({ gen: 0, data: oneChannel(3) })],
    ["truncated values", encodeSnapshot({ data: oneChannel(3) }).slice(0, -1)],
    ["no channels", encodeSnapshot({ data: [] })],
  ])("refuses %s", (_name, bytes) => {
    expect(readAnalysisSnapshot(bytes)).toBeNull();
  });

  it("reads a full snapshot with its bitmap and values per channel", () => {
    const bytes = encodeSnapshot({
      gen: 9,
      revision: 4,
      frames: 3000,
      covered: 1500,
      flags: 0,
      done: [0b101],
      data: [
        [[-1, -2, -3], [1, 2, 3], [0.1, 0.2, 0.3]],
        [[-4, -5, -6], [4, 5, 6], [0.4, 0.5, 0.6]],
      ],
    });
    const s = readAnalysisSnapshot(bytes) as AnalysisSnapshot;
    expect(s).toMatchObject({ gen: 9, revision: 4, frames: 3000, coveredFrames: 1500, channels: 2, buckets: 3, complete: false, failed: null });
    expect([...s.done]).toEqual([1, 0, 1]);
    expect([...s.min[1]]).toEqual([-4, -5, -6]);
    expect([...s.max[0]]).toEqual([1, 2, 3]);
    expect(s.rms[1][2]).toBeCloseTo(0.6);
  });

  it("reads failure texts only with the failed flag, also when empty", () => {
    expect((readAnalysisSnapshot(encodeSnapshot({ flags: 2, data: oneChannel(2) })) as AnalysisSnapshot).failed).toBe("");
    expect((readAnalysisSnapshot(encodeSnapshot({ flags: 2, text: "décodage", data: oneChannel(2) })) as AnalysisSnapshot).failed).toBe("décodage");
    expect((readAnalysisSnapshot(encodeSnapshot({ flags: 1, text: "ignored", data: oneChannel(2) })) as AnalysisSnapshot).failed).toBeNull();
  });

  it("reads the unchanged header alone", () => {
    expect(readAnalysisSnapshot(encodeSnapshot({ flags: 4 | 1, revision: 7 }))).toEqual({
      gen: 3,
      revision: 7,
      frames: 1000,
      coveredFrames: 500,
      complete: true,
      failed: false,
      unchanged: true,
    });
  });
});

describe("merge", () => {
  const snap = (done: number[], buckets = 4) =>
    readAnalysisSnapshot(
      encodeSnapshot({
        done: [done.reduce((m, d, i) => m | (d << i), 0)],
        frames: 1000,
        covered: 250,
        data: [[new Array(buckets).fill(-0.9), new Array(buckets).fill(0.8), new Array(buckets).fill(0.1)]],
      }),
    ) as AnalysisSnapshot;

  it("fills buckets not yet analysed from stretched coarse peaks", () => {
    const coarse = coarseToWaveform([new Float32Array([0.5, 0.25])]);
    const m = mergeWaveform(coarse, snap([1, 0, 1, 0]));
    expect([...m.channels[0].max]).toEqual([0.800000011920929, 0.5, 0.800000011920929, 0.25]);
    expect([...m.channels[0].min]).toEqual([-0.8999999761581421, -0.5, -0.8999999761581421, -0.25]);
    expect(m.channels[0].peak).toBeCloseTo(0.9);
    expect(m).toMatchObject({ source: "native", trueMinMax: false, coveredFraction: 0.25 });
    expect([...m.coverage!]).toEqual([1, 0, 1, 0]);
  });

  it("leaves NaN without coarse data and drops coverage when complete", () => {
    const partial = mergeWaveform(null, snap([1, 0, 0, 0]));
    expect(Number.isNaN(partial.channels[0].max[1])).toBe(true);
    expect(partial.channels[0].peak).toBeCloseTo(0.9);
    const full = mergeWaveform(null, snap([1, 1, 1, 1]));
    expect(full.trueMinMax).toBe(true);
    expect(full.coverage).toBeUndefined();
  });

  it("answers the coarse record without a snapshot and maps extra channels onto the last coarse one", () => {
    const coarse = coarseToWaveform([new Float32Array([-0.2, 0.4])]);
    expect(mergeWaveform(coarse, null)).toBe(coarse);
    expect(coarse.channels[0].peak).toBeCloseTo(0.4);
    const two = readAnalysisSnapshot(
      encodeSnapshot({ done: [0], data: [oneChannel(2)[0], oneChannel(2)[0]] }),
    ) as AnalysisSnapshot;
    const m = mergeWaveform(coarse, two);
    expect(m.channels[1].max[1]).toBeCloseTo(0.4);
  });
});

describe("drawing", () => {
  it("builds an index ramp that names channel and bucket", () => {
    const ramp = indexRamp(2, 4);
    expect([...ramp[1]]).toEqual([4.5 / 8, 5.5 / 8, 6.5 / 8, 7.5 / 8]);
  });

  it("draws one column per pixel from the channel the ramp names", () => {
    const record = coarseToWaveform([new Float32Array([0.1, 0.1, 0.1, 0.1]), new Float32Array([0.5, NaN, 1, 0.25])]);
    const ramp = indexRamp(2, 4);
    // Second channel, buckets 0..3 over 8 px: two columns per bucket; the NaN bucket stays empty.
    const rects = laneColumns(ramp[1], record, 8, 20, false);
    expect(rects.map((r) => r.x)).toEqual([0, 1, 4, 5, 6, 7]);
    expect(rects[0]).toEqual({ x: 0, y: 5, h: 10 });
    expect(rects[2]).toEqual({ x: 4, y: 0, h: 20 });
    // Normalised: the channel peak (1) fills the lane; tiny values keep half a pixel.
    const tiny = coarseToWaveform([new Float32Array([0.001, 0.002])]);
    expect(laneColumns(indexRamp(1, 2)[0], tiny, 2, 10, false)[0].h).toBe(1);
    expect(laneColumns(indexRamp(1, 2)[0], tiny, 2, 10, true)[1].h).toBe(10);
  });

  it("takes the largest bucket when several share a column and draws nothing on an empty canvas", () => {
    const record = coarseToWaveform([new Float32Array([0.2, 0.9, 0.4, 0.1])]);
    const rects = laneColumns(indexRamp(1, 4)[0], record, 2, 10, false);
    expect(rects.map((r) => Math.round(r.h * 1000) / 1000)).toEqual([9, 4]);
    expect(laneColumns(indexRamp(1, 4)[0], record, 0, 10, false)).toEqual([]);
  });

  it("fills all rectangles in one path", () => {
    const calls: string[] = [];
    const ctx = {
      canvas: { width: 2, height: 10 },
      beginPath: () => calls.push("begin"),
      rect: (x: number) => calls.push(`rect ${x}`),
      fill: () => calls.push("fill"),
    };
    const record = coarseToWaveform([new Float32Array([0.5, 0.5])]);
    waveformRenderer(() => record, () => false)([indexRamp(1, 2)[0]], ctx);
    expect(calls).toEqual(["begin", "rect 0", "rect 1", "fill"]);
  });
});
