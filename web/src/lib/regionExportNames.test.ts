import { describe, expect, it } from "vitest";
import {
  changesSound,
  exportErrorText,
  exportFileName,
  exportStem,
  fnv1aTag,
  insertFailureText,
  insertSuccessText,
  dawInsertOf,
  regionKey,
  RegionExportError,
  showsRenderUnsupported,
  storedPlaybackSettings,
} from "./regionExportNames";

describe("identity key and file name", () => {
  it("joins the key in shortest decimal form", () => {
    expect(regionKey(7, 1500, 3000, 1.25, true, -2)).toBe("7|1500|3000|1.25|1|-2");
    expect(regionKey(1, 0, 250, 1, false, 0)).toBe("1|0|250|1|0|0");
  });

  it.each([
    ["", "811c9dc5"],
    ["a", "e40c292c"],
    ["foobar", "bf9cf968"],
  ])("fnv1a(%j) = %s", (text, tag) => {
    expect(fnv1aTag(text)).toBe(tag);
  });

  it("names a region with its bounds, settings and tag", () => {
    const key = "7|1500|3000|1.25|1|-2";
    expect(exportFileName("/L/Über Kick (take 2).wav", 1500, 3000, 1.25, -2, key)).toBe(
      `Uber_Kick_take_2_1500-3000_r1.25_p-2_${fnv1aTag(key)}.wav`,
    );
    expect(exportFileName("C:\\S\\hit.aif", 0, 10, 1, 0, "k")).toBe(`hit_0-10_${fnv1aTag("k")}.wav`);
    expect(exportFileName("/x.wav", 0, 10, 1 / 3, 0.123456, "k")).toContain("_r0.3333_p0.1235_");
  });

  it.each([
    ["/a/con.wav", "_con"],
    ["/a/Lpt9.tar.wav", "_Lpt9.tar"],
    ["/a/CONSOLE.wav", "CONSOLE"],
    ["/a/.hidden", "hidden"],
    ["/a/__..--.wav", "source"],
    ["/a/a..b__c  d.wav", "a.b_c_d"],
    ["/a/日本語.wav", "source"],
    ["/a/café+bar-1.flac", "cafe+bar-1"],
  ])("stem of %s is %s", (path, stem) => {
    expect(exportStem(path)).toBe(stem);
  });

  it("cuts a long stem so the name has exactly 116 characters", () => {
    const name = exportFileName(`/L/${"a".repeat(200)}.wav`, 0, 1000, 1, 0, "k");
    expect(name).toHaveLength(116);
    expect(name.endsWith(`_0-1000_${fnv1aTag("k")}.wav`)).toBe(true);
    // A cut that ends on separators loses them.
    const cut = exportFileName(`/L/${"a".repeat(95)}___${"b".repeat(50)}.wav`, 0, 1000, 1, 0, "k");
    expect(cut).toBe(`${"a".repeat(95)}_0-1000_${fnv1aTag("k")}.wav`);
  });
});

describe("settings and errors", () => {
  it.each([
    [1, true, 0, false],
    [1, false, 5, false],
    [1, true, -1, true],
    [0.5, false, 0, true],
  ])("changesSound(%s, %s, %s) = %s", (rate, pp, pitch, expected) => {
    expect(changesSound(rate, pp, pitch)).toBe(expected);
  });

  it("reads stored settings with defaults for bad values", () => {
    const store = (v: Record<string, string>) => ({ getItem: (k: string) => v[k] ?? null, setItem: () => {} });
    expect(storedPlaybackSettings(store({}))).toEqual({ rate: 1, preservePitch: true, pitch: 0 });
    expect(storedPlaybackSettings(store({ "sonvex-rate": "-2", "sonvex-preserve-pitch": "yes", "sonvex-pitch-shift": "x" }))).toEqual({
      rate: 1,
      preservePitch: false,
      pitch: 0,
    });
    expect(storedPlaybackSettings(store({ "sonvex-rate": "1.5", "sonvex-preserve-pitch": "true", "sonvex-pitch-shift": "-3" }))).toEqual({
      rate: 1.5,
      preservePitch: true,
      pitch: -3,
    });
    const broken = { getItem: () => { throw new Error("denied"); }, setItem: () => {} };
    expect(storedPlaybackSettings(broken)).toEqual({ rate: 1, preservePitch: true, pitch: 0 });
  });

  it.each([
    ["decode_failed", "Sonvex can't export this file's audio format"],
    ["rate_disputed", "Sonvex couldn't confirm this file's sample rate"],
    ["file_unavailable", "The source file couldn't be read"],
    ["stream_fetch_timeout", "A temporary problem reading the audio"],
    ["header_overflow", "Sonvex couldn't save the export file"],
    ["render_task_failed", "Sonvex couldn't prepare this export"],
    ["brand_new_code", "Sonvex couldn't prepare this export"],
    [null, "Sonvex couldn't prepare this export"],
  ])("export error %s reads %s", (code, text) => {
    expect(exportErrorText(new RegionExportError(code, "m"))).toBe(text);
  });

  it.each([
    [new RegionExportError("write_rewrite_failed", "x"), "Sonvex couldn't save the export file - nothing was sent"],
    ["NO_DAW", "No open DAW found. Open Audacity or Qtractor and try again, or drag the region into your DAW."],
    [
      new Error("paste refused: NO_ACCESSIBILITY"),
      "Insert reaches your DAW only in an X11 session. Log in to an X11 session, or drag the region into your DAW.",
    ],
    ["DRAG_ONLY: LMMS", "LMMS doesn't take sounds from Insert - drag the region into LMMS."],
    ["DRAG_ONLY", "your DAW doesn't take sounds from Insert - drag the region into your DAW."],
    [
      "SCRIPT_PIPE_OFF: Audacity",
      "To insert into Audacity, turn on mod-script-pipe in its Preferences → Modules and restart it" +
        " - or drag the region into Audacity.",
    ],
    ["insert failed: timeout", "Couldn't insert into the DAW. The sound is on your clipboard — paste it manually."],
  ])("insert failure %# reads right", (error, text) => {
    expect(insertFailureText(error)).toBe(text);
  });

  it.each([
    [{ daw: "Audacity", placeByClick: false }, 1, "Sent to Audacity"],
    [{ daw: "Qtractor", placeByClick: true }, 1, "Sent to Qtractor - click where the clip should go"],
    [{ daw: "Qtractor", placeByClick: true }, 3, "Sent 3 sounds to Qtractor - click where the clips should go"],
    ["Audacity", 2, "Sent 2 sounds to Audacity"],
    ["", 1, "Sent to DAW"],
    [null, 1, "Sent to DAW"],
  ])("the host's answer %j for %d sounds reads %s", (answer, count, text) => {
    expect(insertSuccessText(dawInsertOf(answer), count)).toBe(text);
  });

  it.each([
    [{ code: "unsupported", message: "no engine" }, true],
    ["unsupported: no engine in this build", true],
    ["unknown command `render_region_wav_native`", true],
    ["command render_region_wav_native not found", true],
    [new Error("Command render_region_wav_native Not Found"), true],
    // A 404 from the search service is one export's failure, coded or not.
    [{ code: "stream_fetch_failed", message: "stream fetch failed: 404 Not Found" }, false],
    ["stream fetch failed: 404 Not Found", false],
    [{ code: "stream_status_error", message: "unsupported: media type" }, false],
    ["write failed: unsupported: odd volume", false],
  ])("failure %# shows the host cannot render: %s", (failure, expected) => {
    expect(showsRenderUnsupported(failure)).toBe(expected);
  });
});
