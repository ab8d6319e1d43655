import { describe, expect, it } from "vitest";
import {
  holderDisplayName,
  outputBlockCopy,
  outputReportDelay,
  readOutputReport,
  readStallEvent,
  stallLead,
} from "./outputHealth";

describe("output stream reports", () => {
  it.each([
    ["open", { state: "open" }, { kind: null }, 0],
    ["busy, shown at once even with a retry", { state: "error", code: "device_busy", error: "busy", retry_in_ms: 1000 }, { kind: "device_busy", error: "busy", retryInMs: 1000 }, 0],
    ["gone with the host's retry", { state: "error", code: "device_gone", error: "no sink", retry_in_ms: 1000 }, { kind: "device_gone", error: "no sink", retryInMs: 1000 }, 1500],
    ["gone waiting for a device change", { state: "error", code: "device_gone", error: "no sink", retry_in_ms: null }, { kind: "device_gone", error: "no sink", retryInMs: null }, 0],
    ["other with a retry of 0", { state: "error", code: "other", error: "x", retry_in_ms: 0 }, { kind: "other", error: "x", retryInMs: 0 }, 500],
    ["a negative retry counts as none", { state: "error", code: "format_refused", retry_in_ms: -5 }, { kind: "format_refused", error: null, retryInMs: null }, 0],
  ])("%s", (_name, payload, report, delay) => {
    const r = readOutputReport(payload);
    expect(r).toEqual(report);
    expect(outputReportDelay(r!)).toBe(delay);
  });

  it.each([
    ["an unknown code", { state: "error", code: "device_on_fire" }],
    ["an unknown state", { state: "closing" }],
    ["no payload", null],
  ])("ignores %s", (_name, payload) => {
    expect(readOutputReport(payload)).toBeNull();
  });
});

describe("output block texts", () => {
  it.each([
    ["ms-teams", "Microsoft Teams"],
    ["MS-Teams", "Microsoft Teams"],
    ["teams", "Microsoft Teams"],
    ["FIREFOX", "Firefox"],
    ["ardour", "ardour"],
  ])("holder %s reads %s", (name, shown) => {
    expect(holderDisplayName(name)).toBe(shown);
  });

  it("a busy device names its holders, or says another application", () => {
    const named = outputBlockCopy("device_busy", [
      { pid: 1, name: "ms-teams" },
      { pid: 2, name: "zoom" },
    ]);
    expect(named.summary).toBe("Audio output is in use by Microsoft Teams, Zoom");
    expect(named.explanation).toBe("Microsoft Teams, Zoom has taken control of your audio output.");
    expect(named.advice).toBe(
      "Sonvex reconnects automatically when the device is released - or close Microsoft Teams, Zoom, pick a different output in your system sound settings, or retry now.",
    );
    const anonymous = outputBlockCopy("device_busy", []);
    expect(anonymous.summary).toBe("Audio output is in use by another application");
    expect(anonymous.explanation).toBe("Another application has taken control of your audio output.");
    expect(anonymous.advice).toContain("or close the other application, pick");
  });

  it.each([
    ["device_gone", "No audio output device", true],
    ["format_refused", "Audio device refused Sonvex's output format", false],
    ["other", "Sonvex could not open the audio output", true],
    ["device_busy", "Audio output is in use by another application", true],
  ] as const)("%s: %s, retry offered %s, sound settings always", (kind, summary, retry) => {
    const copy = outputBlockCopy(kind, []);
    expect(copy.summary).toBe(summary);
    expect(copy.retry).toBe(retry);
    expect(copy.soundSettings).toBe(true);
  });
});

describe("source stall", () => {
  it.each([
    [0, "This file's source is not responding."],
    [999, "This file's source is not responding."],
    [2000, "This file's source is not responding (2s)."],
    [61500, "This file's source is not responding (61s)."],
  ])("%i ms into the stall", (ms, text) => {
    expect(stallLead(1000, 1000 + ms)).toBe(text);
  });

  it("reads stall events only", () => {
    expect(readStallEvent({ kind: "stall", gen: 3, stalled: true, elapsed_ms: 2500, streak: 1, error: "range fetch failed" })).toEqual({
      gen: 3,
      stalled: true,
      elapsedMs: 2500,
      error: "range fetch failed",
    });
    expect(readStallEvent({ kind: "anchor", gen: 3 })).toBeNull();
    expect(readStallEvent({ kind: "stall", stalled: true })).toBeNull();
  });
});
