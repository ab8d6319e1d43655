import { describe, expect, it } from "vitest";
import {
  traceResultRows,
  traceSearchState,
  traceWaveform,
  WAVEFORM_TRACE_LIMIT,
  type SearchTraceState,
  type WaveformTraceEntry,
} from "./automationTrace";

const entry = (n: number): WaveformTraceEntry => ({
  fileId: n,
  source: n % 2 ? "native" : "peaks",
  buckets: 100,
  channels: 1,
  trueMinMax: n % 2 === 1,
  covered: 0,
  coarse: true,
  at: n,
});

describe("traceWaveform", () => {
  it.each([
    ["a driven page records", true, 1],
    ["a user's page records nothing", false, 0],
  ])("%s", (_name, webdriver, expected) => {
    const target: { __sonvexWaveformTrace?: WaveformTraceEntry[] } = {};
    traceWaveform(entry(1), { webdriver, target });
    expect(target.__sonvexWaveformTrace?.length ?? 0).toBe(expected);
  });

  it("keeps only the latest entries, in order", () => {
    const target: { __sonvexWaveformTrace?: WaveformTraceEntry[] } = {};
    for (let i = 0; i < WAVEFORM_TRACE_LIMIT + 5; i++) traceWaveform(entry(i), { webdriver: true, target });
    const list = target.__sonvexWaveformTrace!;
    expect(list.length).toBe(WAVEFORM_TRACE_LIMIT);
    expect(list[0].fileId).toBe(5);
    expect(list[list.length - 1].fileId).toBe(WAVEFORM_TRACE_LIMIT + 4);
  });
});

describe("traceResultRows", () => {
  it.each([
    ["a driven page names every row", true, ["a.wav", "b.flac"]],
    ["a user's page names none, and never lists them", false, undefined],
  ])("%s", (_name, webdriver, expected) => {
    const target: { __sonvexResultRows?: string[] } = {};
    let asked = 0;
    traceResultRows(() => {
      asked += 1;
      return ["a.wav", "b.flac"];
    }, { webdriver, target });
    expect(target.__sonvexResultRows).toEqual(expected);
    expect(asked).toBe(webdriver ? 1 : 0);
  });
});

describe("traceSearchState", () => {
  const state: SearchTraceState = { query: "kick", viewMode: "text", loading: false, resultsGeneration: 3 };
  it.each([
    ["a driven page shows the search state", true, state],
    ["a user's page shows nothing", false, undefined],
  ])("%s", (_name, webdriver, expected) => {
    const target: { __sonvexSearchState?: SearchTraceState } = {};
    traceSearchState(state, { webdriver, target });
    expect(target.__sonvexSearchState).toEqual(expected);
  });
});
