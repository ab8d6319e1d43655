import {
  applyChannelCount,
  applyDurationFields,
  applyRateFields,
  durationFields,
  extraChannelCounts,
  rateField,
  toggleChannel,
  toggleMultichannel,
  toggleRate,
} from "./filterForm";
import type { PropertyFilters } from "./propertyFilters";

const empty = { minutes: "", seconds: "" };

describe("filter popover fields", () => {
  it.each<[number | undefined, string, string]>([
    [65, "1", "5"],
    [30, "", "30"],
    [120, "2", ""],
    [0, "", "0"],
    [90.1234, "1", "30.123"],
    [undefined, "", ""],
  ])("a duration bound of %s s opens as minutes %j and seconds %j", (s, m, sec) =>
    expect(durationFields(s)).toEqual({ minutes: m, seconds: sec }),
  );

  it("rate bounds open as kHz text, empty when unset", () => {
    expect(rateField(44100)).toBe("44.1");
    expect(rateField(undefined)).toBe("");
  });

  it.each<[string, string, string, PropertyFilters | string]>([
    ["44.1 in min is 44100 Hz", "44.1", "", { sampleRateMin: 44100 }],
    ["both ends", " 44.1 ", "96", { sampleRateMin: 44100, sampleRateMax: 96000 }],
    ["min above max", "96", "48", "Min sample rate exceeds max"],
    ["zero min", "0", "", "Min sample rate must be positive"],
    ["text in max", "", "fast", "Max sample rate must be a number"],
    ["the min's error before the max's", "x", "-1", "Min sample rate must be a number"],
    ["negative max", "", "-1", "Max sample rate must be positive"],
    ["both empty clears the bounds", "", "", {}],
  ])("sample rate fields: %s", (_n, min, max, want) => {
    const before: PropertyFilters = { sampleRateMin: 22050, sampleRateMax: 192000 };
    const r = applyRateFields(before, min, max);
    expect(r).toEqual(typeof want === "string" ? { error: want } : { filters: want });
  });

  it.each<[string, [string, string], [string, string], PropertyFilters | string]>([
    ["1 minute and no seconds is 60 s", ["1", ""], ["", ""], { durationMin: 60 }],
    ["seconds alone", ["", "0.5"], ["", ""], { durationMin: 0.5 }],
    ["shorter than 1 s", ["", ""], ["0", "1"], { durationMax: 1 }],
    ["75 seconds", ["", "75"], ["", ""], "Min duration seconds must be 0–59"],
    ["60 seconds", ["", ""], ["", "60"], "Max duration seconds must be 0–59"],
    ["59.9 seconds are fine", ["", "59.9"], ["", ""], { durationMin: 59.9 }],
    ["negative minutes", ["-1", ""], ["", ""], "Min duration minutes must be 0 or more"],
    ["text minutes", ["", ""], ["a", "1"], "Max duration minutes must be a number"],
    ["text seconds", ["1", "b"], ["", ""], "Min duration seconds must be a number"],
    ["negative seconds", ["", "-2"], ["", ""], "Min duration seconds must be 0–59"],
    ["the min row's error first", ["x", ""], ["", "99"], "Min duration minutes must be a number"],
    ["min above max", ["2", ""], ["1", "59"], "Min duration exceeds max"],
    ["both rows", ["", "5"], ["2", "7.5"], { durationMin: 5, durationMax: 127.5 }],
  ])("duration rows: %s", (_n, [m1, s1], [m2, s2], want) => {
    const r = applyDurationFields({}, { minutes: m1, seconds: s1 }, { minutes: m2, seconds: s2 });
    expect(r).toEqual(typeof want === "string" ? { error: want } : { filters: want });
  });

  it("empty duration rows clear the old bounds and keep the rest", () => {
    expect(applyDurationFields({ durationMin: 3, channels: [1] }, empty, empty)).toEqual({ filters: { channels: [1] } });
  });

  it.each<[string, PropertyFilters, string, unknown]>([
    ["empty does nothing", {}, "  ", null],
    ["6 is added", { channels: [2] }, "6", { filters: { channels: [2, 6] } }],
    ["2 when stereo is chosen changes nothing", { channels: [2] }, "2", { listed: true }],
    ["0", {}, "0", { error: "Channel count must be a whole number of 1 or more" }],
    ["1.5", {}, "1.5", { error: "Channel count must be a whole number of 1 or more" }],
    ["text", {}, "six", { error: "Channel count must be a whole number of 1 or more" }],
  ])("exact channel count: %s", (_n, f, text, want) => expect(applyChannelCount(f, text)).toEqual(want));

  it("toggle chips add and remove their value", () => {
    let f: PropertyFilters = {};
    f = toggleRate(toggleRate(f, 48000), 96000);
    expect(f.sampleRates).toEqual([48000, 96000]);
    expect(toggleRate(f, 48000).sampleRates).toEqual([96000]);
    expect(toggleChannel(toggleChannel(f, 1), 1).channels).toEqual([]);
    expect(toggleMultichannel(f).multichannel).toBe(true);
    expect(toggleMultichannel(toggleMultichannel(f)).multichannel).toBe(false);
  });

  it("shows the counts beyond mono and stereo in ascending order", () => {
    expect(extraChannelCounts({ channels: [8, 2, 1, 6] })).toBe("6ch 8ch");
    expect(extraChannelCounts({ channels: [1, 2] })).toBe("");
    expect(extraChannelCounts(null)).toBe("");
  });
});
