import { describe, expect, it } from "vitest";
import {
  createRowZoomPinch,
  createRowZoomWheel,
  createUpToDateWatch,
  feedbackToneClass,
  ingestChipText,
  statusRightEnd,
  AlertPriority,
  chooseScreen,
  dragSidebarWidth,
  keyedSidebarWidth,
  effectiveSidebarWidth,
  indexAndModelAlerts,
  noticeDuration,
  orderAlerts,
  readDensity,
  readSidebarWidth,
  repairEnded,
  repairItem,
  stepDensity,
  type ScreenInputs,
} from "./appRootRules";

describe("screen choice", () => {
  const base: ScreenInputs = { faultKnown: false, sidecarReady: true, status: null, paths: [] };
  it.each<[string, Partial<ScreenInputs>, string]>([
    ["a known fault wins over everything", { faultKnown: true, status: { file_count: 5 } }, "fault"],
    ["service not ready", { sidecarReady: false }, "starting"],
    ["no status yet", {}, "main"],
    ["empty library, not indexing", { status: { file_count: 0, is_ingesting: false } }, "setup"],
    ["empty library while indexing", { status: { file_count: 0, is_ingesting: true } }, "main"],
    ["roots configured but nothing indexed", { status: { file_count: 0 }, paths: ["/L"] }, "main"],
    ["files indexed", { status: { file_count: 3, is_ingesting: false } }, "main"],
  ])("%s", (_name, over, screen) => {
    expect(chooseScreen({ ...base, ...over })).toBe(screen);
  });
});

describe("sidebar width", () => {
  it.each([
    ["700", 220],
    ["119", 220],
    ["120", 120],
    ["600", 600],
    ["abc", 220],
    [null, 220],
  ])("stored %j reads as %d", (text, width) => {
    expect(readSidebarWidth(text)).toBe(width);
  });

  it.each([
    [400, 800, 226],
    [400, 600, 120],
    [300, 1600, 300],
    [600, 2000, 600],
  ])("stored %d in a %d px window gives %d", (stored, win, width) => {
    expect(effectiveSidebarWidth(stored, win)).toBe(width);
  });

  it.each([
    [220, 50, 1400, 270],
    [220, -500, 1400, 120],
    [220, 900, 1400, 600],
    [220, 200, 900, 326],
  ])("dragging from %d by %d in a %d px window gives %d", (start, dx, win, width) => {
    expect(dragSidebarWidth(start, dx, win)).toBe(width);
  });
});

describe("the resize handle's keys", () => {
  it.each([
    [220, "ArrowRight", false, 1400, 230],
    [220, "ArrowLeft", false, 1400, 210],
    [220, "ArrowRight", true, 1400, 270],
    [125, "ArrowLeft", false, 1400, 120],
    [600, "ArrowRight", true, 1400, 600],
    [326, "ArrowRight", false, 900, 326],
    [300, "Home", false, 1400, 120],
    [300, "End", false, 900, 326],
    [300, "Enter", false, 1400, null],
  ])("width %d, %s (Shift %s) in a %d px window gives %s", (width, key, shift, win, next) => {
    expect(keyedSidebarWidth(width, key, shift, win)).toBe(next);
  });
});

describe("density and notices", () => {
  it("reads densities and stops at the ends", () => {
    expect(readDensity("ultra")).toBe("ultra");
    expect(readDensity("huge")).toBe("compact");
    expect(stepDensity("ultra", 1)).toBe("ultra");
    expect(stepDensity("spacious", -1)).toBe("spacious");
    expect(stepDensity("compact", -1)).toBe("comfortable");
  });

  it("keeps a success notice 2500 ms and any other 6000 ms", () => {
    expect(noticeDuration(true)).toBe(2500);
    expect(noticeDuration(false)).toBe(6000);
  });
});

describe("status alerts", () => {
  const none = { drift: false, verification: false, olderIndex: false };

  it("shows the missing engine before the stopped engine, and both before a blocked output", () => {
    const ordered = orderAlerts([
      { id: "output-device-blocked", summary: "o", priority: AlertPriority.outputBusy },
      { id: "playback-alert-engine_missing", summary: "m", priority: AlertPriority.audioEngineMissing },
      { id: "playback-alert-engine_gone", summary: "g", priority: AlertPriority.audioEngineGone },
      { id: "clap-warmup", summary: "c", priority: AlertPriority.clapWarmup },
    ]);
    expect(ordered.map((a) => a.id)).toEqual([
      "playback-alert-engine_missing",
      "playback-alert-engine_gone",
      "output-device-blocked",
      "clap-warmup",
    ]);
  });

  it.each([
    ["drift", { status: "drift" as const }, none, null, ["index-drift"]],
    ["dismissed drift", { status: "drift" as const }, { ...none, drift: true }, null, []],
    ["damaged index", { status: "damaged" as const }, none, null, ["index-damaged"]],
    ["dismissed damage", { status: "damaged" as const }, { ...none, drift: true }, null, []],
    ["index that cannot be written", { status: "unwritable" as const }, none, null, ["index-unwritable"]],
    ["dismissed unwritable index", { status: "unwritable" as const }, { ...none, drift: true }, null, []],
    ["degraded index and failed heal", { status: "degraded" as const }, none, "failed", ["index-degraded", "models-heal-fault"]],
    ["older index", { status: "ok" as const, sig_missing: 4 }, none, null, ["index-sig-missing"]],
    ["healthy index", { status: "ok" as const, sig_missing: 0 }, none, "done", []],
  ])("%s", (_name, integrity, dismissed, heal, ids) => {
    expect(indexAndModelAlerts(integrity, dismissed, heal).map((a) => a.id)).toEqual(ids);
  });

  it("words the heal fault by phase and gives the repair item only while repairing and not dismissed", () => {
    expect(indexAndModelAlerts(null, none, "degraded")[0].summary).toBe("Sound-matching models are outdated");
    expect(indexAndModelAlerts(null, none, "failed")[0]).toMatchObject({ summary: "Sound-matching models unavailable", priority: 30 });
    expect(repairItem({ status: "repairing" }, none)).toEqual({ id: "index-repair", summary: "Repairing search index", priority: 0 });
    expect(repairItem({ status: "repairing" }, { ...none, drift: true })).toBeNull();
    expect(repairItem({ status: "ok" }, none)).toBeNull();
  });

  it.each([
    ["a repair the reads saw under way", "repairing", "ok", true],
    ["damage repaired between two reads", "damaged", "ok", true],
    ["drift repaired between two reads", "drift", "ok", true],
    ["a paused check repaired between two reads", "degraded", "ok", true],
    ["an index that can be written again", "unwritable", "ok", false],
    ["the first read", undefined, "ok", false],
    ["a healthy index read again", "ok", "ok", false],
    ["a repair under way", "damaged", "repairing", false],
    ["a repair that met damage", "repairing", "damaged", false],
  ] as const)("%s: a repair ended %s", (_what, before, now, ended) => {
    expect(repairEnded(before, now)).toBe(ended);
  });
});

describe("row zoom wheel", () => {
  it("steps at most once per 150 ms and keeps accumulating between steps", () => {
    const wheel = createRowZoomWheel();
    const steps: number[] = [];
    // Many small deltas of -5 every 10 ms.
    for (let t = 0; t <= 400; t += 10) steps.push(wheel(-5, t));
    const at = steps.flatMap((s, i) => (s !== 0 ? [[i * 10, s]] : []));
    expect(at).toEqual([
      [40, -1],
      [190, -1],
      [340, -1],
    ]);
  });

  it.each([
    [[23], [0]],
    [[24], [1]],
    [[-30], [-1]],
    [[20, -20, 24], [0, 0, 1]],
  ])("deltas %j step %j", (deltas, expected) => {
    const wheel = createRowZoomWheel();
    expect(deltas.map((d, i) => wheel(d, i * 200))).toEqual(expected);
  });
});

describe("status line, right end", () => {
  it.each<[boolean, boolean, string]>([
    [true, true, "repair"],
    [true, false, "repair"],
    [false, true, "removal"],
    [false, false, "chip"],
  ])("repair %s, removal %s shows the %s", (repair, removal, shown) => {
    expect(statusRightEnd(repair, removal)).toBe(shown);
  });

  const file = { stage_label: "Indexing", stage_filename: "rain.wav", current: 3, total: 10, eta_seconds: 75 };
  it.each<[string, boolean, Parameters<typeof ingestChipText>[1], string]>([
    ["stopping wins over progress", true, file, "Stopping after current batch"],
    ["no progress yet", false, null, "Indexing..."],
    ["progress with a file", false, file, "Indexing rain.wav  3/10  ~1m 15s remaining"],
    ["a stage without a file", false, { stage_label: "Building keyword index" }, "Building keyword index"],
    ["progress with nothing to say", false, { current: 0, total: 0 }, "Indexing..."],
  ])("chip text: %s", (_name, stopping, progress, text) => {
    expect(ingestChipText(stopping, progress)).toBe(text);
  });

  it.each([
    ["failed", "is-orange"],
    ["stopped", "is-plain"],
    ["done", "is-green"],
    ["anything else", "is-green"],
  ])("feedback tone %s is %s", (tone, cls) => {
    expect(feedbackToneClass(tone)).toBe(cls);
  });

  // Each step: [isIngesting, stage] → the watch's answer.
  it.each<[string, [boolean, string | undefined][], ("arm" | "disarm" | null)[]]>([
    ["idle from the start never arms", [[false, undefined], [false, undefined]], [null, null]],
    ["a run that ends arms once", [[true, "scan"], [true, "embed"], [false, undefined], [false, undefined]], ["disarm", null, "arm", null]],
    ["a run ending in the keyword pass does not arm", [[true, "embed"], [true, "keyword"], [false, undefined]], ["disarm", null, null]],
    [
      "a new run forgets the keyword stage of the last one",
      [[true, "keyword"], [false, undefined], [true, undefined], [true, "embed"], [false, undefined]],
      ["disarm", null, "disarm", null, "arm"],
    ],
    ["a run seen without any stage arms", [[true, undefined], [false, undefined]], ["disarm", "arm"]],
  ])("up-to-date watch: %s", (_name, steps, answers) => {
    const watch = createUpToDateWatch();
    expect(steps.map(([ingesting, stage]) => watch.observe(ingesting, stage))).toEqual(answers);
  });
});

describe("row zoom pinch", () => {
  it.each([
    { name: "spreading to 1.25 steps to larger rows", scales: [1.1, 1.25], steps: [0, -1] },
    { name: "pinching to 0.8 steps to smaller rows", scales: [0.9, 0.8], steps: [0, 1] },
    { name: "a step becomes the new reference", scales: [1.3, 1.5, 1.63], steps: [-1, 0, -1] },
    { name: "back and forth around the start does nothing", scales: [1.2, 0.85, 1.2, 0.81], steps: [0, 0, 0, 0] },
    { name: "a reversal is measured from the last step", scales: [1.3, 1.04, 1.03], steps: [-1, 1, 0] },
    { name: "a scale that is no number or not positive is ignored", scales: [Number.NaN, 0, -2, 1.25], steps: [0, 0, 0, -1] },
  ])("$name", ({ scales, steps }) => {
    const pinch = createRowZoomPinch();
    pinch.begin();
    expect(scales.map((x) => pinch.change(x))).toEqual(steps);
  });

  it("a new pinch starts from its own scale", () => {
    const pinch = createRowZoomPinch();
    pinch.begin();
    expect(pinch.change(1.3)).toBe(-1);
    pinch.begin(1);
    expect(pinch.change(1.2)).toBe(0);
    expect(pinch.change(1.25)).toBe(-1);
  });
});
