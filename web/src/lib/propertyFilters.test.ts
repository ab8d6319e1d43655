import {
  channelName,
  countFilterGroups,
  durationText,
  filterChips,
  filtersEqual,
  filtersToWire,
  hasActiveFilters,
  khzText,
  type PropertyFilters,
} from "./propertyFilters";

describe("filter record", () => {
  it.each<[string, PropertyFilters | null, boolean, number]>([
    ["nothing", null, false, 0],
    ["a record that sets nothing", { sampleRates: [], channels: [], multichannel: false }, false, 0],
    ["a listed rate", { sampleRates: [48000] }, true, 1],
    ["a rate bound alone", { sampleRateMax: 48000 }, true, 1],
    ["multichannel", { multichannel: true }, true, 1],
    ["a zero duration bound still counts", { durationMin: 0 }, true, 1],
    ["three rates and mono are two groups", { sampleRates: [44100, 48000, 96000], channels: [1] }, true, 2],
    ["all three groups", { sampleRateMin: 44100, channels: [2], durationMax: 1 }, true, 3],
  ])("%s: active %s, %d groups", (_n, f, active, groups) => {
    expect(hasActiveFilters(f)).toBe(active);
    expect(countFilterGroups(f)).toBe(groups);
  });

  it.each<[string, PropertyFilters | null, PropertyFilters | null, boolean]>([
    ["neither active", null, { sampleRates: [] }, true],
    ["only one active", null, { channels: [1] }, false],
    ["rate lists in another order", { sampleRates: [48000, 44100] }, { sampleRates: [44100, 48000] }, true],
    ["multichannel absent counts as false", { channels: [1], multichannel: false }, { channels: [1] }, true],
    ["a different duration bound", { durationMax: 1 }, { durationMax: 2 }, false],
    ["a bound against none", { sampleRateMin: 44100, channels: [1] }, { channels: [1] }, false],
  ])("filtersEqual: %s", (_n, a, b, equal) => {
    expect(filtersEqual(a, b)).toBe(equal);
    expect(filtersEqual(b, a)).toBe(equal);
  });

  it("goes on the wire with snake_case keys, each only when set, multichannel only when true", () => {
    expect(
      filtersToWire({
        sampleRates: [44100],
        sampleRateMin: 22050,
        sampleRateMax: 96000,
        channels: [1, 6],
        multichannel: true,
        durationMin: 0,
        durationMax: 1,
      }),
    ).toEqual({
      sample_rates: [44100],
      sample_rate_min: 22050,
      sample_rate_max: 96000,
      channels: [1, 6],
      multichannel: true,
      duration_min: 0,
      duration_max: 1,
    });
    expect(filtersToWire({ sampleRates: [], channels: [2], multichannel: false })).toEqual({ channels: [2] });
  });
});

describe("display forms", () => {
  it.each([
    [44100, "44.1"],
    [48000, "48"],
    [176400, "176.4"],
    [22050, "22.05"],
    [11025, "11.025"],
    [12345.6, "12.346"],
  ])("%d Hz reads %s kHz", (hz, text) => expect(khzText(hz)).toBe(text));

  it.each([
    [5, "0m 05s"],
    [127.5, "2m 7.5s"],
    [60, "1m 00s"],
    [0.25, "0m 0.25s"],
    [61.0004, "1m 1s"],
  ])("%d s reads %s", (s, text) => expect(durationText(s)).toBe(text));

  it.each([
    [1, "Mono"],
    [2, "Stereo"],
    [6, "6-channel"],
  ])("%d channels: %s", (n, name) => expect(channelName(n)).toBe(name));
});

describe("filter chips", () => {
  it("lists rates, rate range, channels, multichannel and duration in that order", () => {
    const chips = filterChips({
      durationMin: 5,
      durationMax: 127.5,
      multichannel: true,
      channels: [1, 6],
      sampleRateMax: 96000,
      sampleRateMin: 44100,
      sampleRates: [48000],
    });
    expect(chips.map((c) => [c.key, c.label, c.title])).toEqual([
      ["sr-48000", "48 kHz", "Only files sampled at exactly 48000 Hz"],
      ["sr-range", "44.1–96 kHz", "Sample-rate range (inclusive)"],
      ["ch-1", "Mono", "Only 1-channel files"],
      ["ch-6", "6-channel", "Only 6-channel files"],
      ["ch-multi", "Multichannel", "Files with 3+ channels"],
      ["dur-range", "0m 05s to 2m 7.5s", "Duration range (inclusive)"],
    ]);
  });

  it.each<[PropertyFilters, string]>([
    [{ sampleRateMin: 44100 }, "≥ 44.1 kHz"],
    [{ sampleRateMax: 48000 }, "≤ 48 kHz"],
    [{ durationMax: 1 }, "≤ 0m 01s"],
    [{ durationMin: 60 }, "≥ 1m 00s"],
  ])("a one-sided range %j reads %s", (f, label) => expect(filterChips(f)[0].label).toBe(label));

  it("removing the 48 kHz chip of 48k and 96k leaves 96 kHz; removing the last leaves no filter", () => {
    const both = filterChips({ sampleRates: [48000, 96000] });
    const left = both.find((c) => c.key === "sr-48000")!.removed;
    expect(left.sampleRates).toEqual([96000]);
    const last = filterChips(left)[0].removed;
    expect(hasActiveFilters(last)).toBe(false);
    expect(filterChips(last)).toEqual([]);
  });

  it("each chip removes only its own part", () => {
    const f: PropertyFilters = { sampleRateMin: 44100, channels: [2], multichannel: true, durationMax: 1 };
    const by = Object.fromEntries(filterChips(f).map((c) => [c.key, c.removed]));
    expect(by["sr-range"]).toEqual({ channels: [2], multichannel: true, durationMax: 1 });
    expect(by["ch-2"]).toEqual({ ...f, channels: [] });
    expect(by["ch-multi"]).toEqual({ ...f, multichannel: false });
    expect(by["dur-range"]).toEqual({ sampleRateMin: 44100, channels: [2], multichannel: true });
  });

  it("an inactive record has no chips", () => expect(filterChips({ multichannel: false })).toEqual([]));
});
