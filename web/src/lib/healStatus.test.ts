import { healProgress, healText, isHealFault, isHealRunning, readHealSnapshot, sizeText, IDLE_HEAL, type HealSnapshot } from "./healStatus";
import { statusLineAlerts, CLAP_WARMUP_TEXT } from "./statusAlerts";
import { AlertPriority } from "./appRootRules";

const snap = (over: Partial<HealSnapshot>): HealSnapshot => ({ ...IDLE_HEAL, modelsVersion: "sonvex-models-v1", ...over });

describe("models heal texts", () => {
  it.each<[string, boolean, boolean, string]>([
    ["idle", false, false, "Checking sound-matching models"],
    ["checking", true, false, "Checking sound-matching models"],
    ["waiting", true, false, "Waiting for another Sonvex window to finish restoring the models"],
    ["downloading", true, false, "Restoring sound-matching models"],
    ["verifying", true, false, "Verifying downloaded models"],
    ["installing", true, false, "Installing models"],
    ["done", false, false, "Checking sound-matching models"],
    ["degraded", false, true, "Checking sound-matching models"],
    ["failed", false, true, "Checking sound-matching models"],
  ])("%s: running %s, fault %s, text %j", (phase, running, fault, text) => {
    expect(isHealRunning({ phase })).toBe(running);
    expect(isHealFault({ phase })).toBe(fault);
    expect(healText(phase)).toBe(text);
  });

  it.each([
    [2_500_000_000, "2.5 GB"],
    [1_000_000_000, "1.0 GB"],
    [512_000, "512 KB"],
    [12_400_000, "12 MB"],
    [1_000_000, "1 MB"],
    [999_499, "999 KB"],
    [1, "1 KB"],
    [0, "1 KB"],
  ])("%d bytes read %s", (n, text) => expect(sizeText(n)).toBe(text));

  it("while downloading with a known total: the counts, their title and a Cancel", () => {
    const v = healProgress(snap({ phase: "downloading", downloadedBytes: 512_000, totalBytes: 2_500_000_000 }));
    expect(v).toEqual({
      text: "Restoring sound-matching models",
      counts: "512 KB / 2.5 GB",
      title: "Restoring sound-matching models - 512 KB / 2.5 GB",
      cancellable: true,
    });
  });

  it.each<[Partial<HealSnapshot>]>([
    [{ phase: "verifying", downloadedBytes: 10, totalBytes: 10 }],
    [{ phase: "downloading", downloadedBytes: 10, totalBytes: null }],
    [{ phase: "checking" }],
  ])("no counts and no Cancel for %j", (over) => {
    const v = healProgress(snap(over));
    expect(v.counts).toBeNull();
    expect(v.cancellable).toBe(false);
    expect(v.title).toBe(v.text);
  });

  it("reads snapshots leniently but needs a phase", () => {
    expect(readHealSnapshot({ phase: "downloading", downloadedBytes: 5, totalBytes: -1, canRetry: "yes" })).toEqual({
      phase: "downloading",
      modelsVersion: "",
      downloadedBytes: 5,
      totalBytes: null,
      error: null,
      canRetry: false,
    });
    expect(readHealSnapshot({ modelsVersion: "x" })).toBeNull();
    expect(readHealSnapshot("done")).toBeNull();
  });
});

describe("status line alerts", () => {
  const a = (id: string, priority: number) => ({ id, summary: id, priority });
  const ready = { heal: null, sidecarReady: true, modelReady: true };

  it("two alerts of priority 6 keep the order in which the root gave them", () => {
    const ids = statusLineAlerts([a("gone", 6), a("blocked", 9), a("missing", 6)], ready).map((x) => x.id);
    expect(ids).toEqual(["gone", "missing", "blocked"]);
  });

  it("a running heal shows instead of the model-loading text, below the heal fault's priority", () => {
    const line = { heal: snap({ phase: "downloading" }), sidecarReady: true, modelReady: false };
    const list = statusLineAlerts([a("index-sig-missing", AlertPriority.sigCoverage)], line);
    expect(list.map((x) => [x.id, x.priority])).toEqual([
      ["models-heal-progress", 40],
      ["index-sig-missing", 60],
    ]);
    expect(list[0].summary).toBe("Restoring sound-matching models");
  });

  it("the model-loading text shows only once the service is up and its model is not", () => {
    const warming = statusLineAlerts([], { heal: snap({ phase: "done" }), sidecarReady: true, modelReady: false });
    expect(warming).toEqual([{ id: "clap-warmup", summary: CLAP_WARMUP_TEXT, priority: 50 }]);
    expect(statusLineAlerts([], { heal: null, sidecarReady: false, modelReady: false })).toEqual([]);
    expect(statusLineAlerts([a("drift", 12)], { heal: null, sidecarReady: true, modelReady: false })[0].id).toBe("drift");
  });
});
