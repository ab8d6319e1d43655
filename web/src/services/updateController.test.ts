import { describe, expect, it } from "vitest";
import { fakeOffer, fakeWorld, settle } from "./fakeUpdater";
import {
  buttonOpensDialog,
  INITIAL_UPDATE_STATE,
  modelsLiveOutside,
  PROGRESS_STEP_BYTES,
  STARTUP_RETRY_MS,
  UPDATE_CHECK_TIMEOUT_MS,
  type UpdatePhase,
  type UpdateState,
} from "./updateController";

const MiB = 1024 * 1024;

function phases(recordEvent: ReturnType<typeof fakeWorld>["recordEvent"]): string[] {
  return recordEvent.mock.calls.filter((c) => c[0] === "updater.phase").map((c) => c[2].phase);
}

function errors(recordEvent: ReturnType<typeof fakeWorld>["recordEvent"]) {
  return recordEvent.mock.calls.filter((c) => c[0] === "updater.error").map((c) => [c[1], c[2]]);
}

/** A world holding an offer the user consented to and downloaded. */
async function downloaded(install = {}) {
  const w = fakeWorld();
  const offer = fakeOffer("1.0.3", install);
  const checked = w.controller.checkNow();
  w.updater.answer(0).resolve(offer);
  await checked;
  const run = w.controller.download(true);
  offer.downloads[0].resolve();
  await run;
  return { ...w, offer };
}

describe("start-up checks", () => {
  it("runs once the page is ready, once only", async () => {
    const w = fakeWorld();
    w.controller.setReady(false);
    expect(w.updater.calls()).toBe(0);
    w.controller.setReady(true);
    w.controller.setReady(true);
    expect(w.updater.calls()).toBe(1);
    w.updater.answer(0).resolve(null);
    await settle();
    w.controller.setReady(true);
    expect(w.updater.calls()).toBe(1);
    expect(w.timers.count()).toBe(0);
  });

  it.each([
    ["an offer", "offer", "available", 1],
    ["nothing newer", "none", "idle", 0],
  ] as const)("answering %s is silent and needs no retry", async (_name, answer, phase, offerId) => {
    const w = fakeWorld();
    w.controller.setReady(true);
    w.updater.answer(0).resolve(answer === "offer" ? fakeOffer() : null);
    await settle();
    expect(w.controller.getSnapshot().phase).toBe(phase);
    expect(w.controller.getSnapshot().offerId).toBe(offerId);
    expect(w.controller.getSnapshot().error).toBeNull();
    expect(phases(w.recordEvent)).toEqual([phase]);
    expect(w.timers.count()).toBe(0);
    expect(w.log).not.toHaveBeenCalled();
  });

  it("a failure stays quiet for the user and tries once more 30 s later, then never again", async () => {
    const w = fakeWorld();
    w.controller.setReady(true);
    w.updater.answer(0).reject("could not reach the update server");
    await settle();
    expect(w.controller.getSnapshot()).toEqual(INITIAL_UPDATE_STATE);
    expect(w.log).toHaveBeenCalledWith("[sonvex-updater] startup check failed:", "could not reach the update server");
    expect(errors(w.recordEvent)).toEqual([
      ["ERROR", { phase: "startup_check", error_class: "string", after_prepare: false }],
    ]);
    w.timers.advance(STARTUP_RETRY_MS - 1);
    expect(w.updater.calls()).toBe(1);
    w.timers.advance(1);
    expect(w.updater.calls()).toBe(2);
    w.updater.answer(1).reject(new TypeError("offline"));
    await settle();
    expect(errors(w.recordEvent)[1]).toEqual([
      "ERROR",
      { phase: "startup_check", error_class: "TypeError", after_prepare: false },
    ]);
    w.timers.advance(10 * STARTUP_RETRY_MS);
    expect(w.updater.calls()).toBe(2);
    expect(w.controller.getSnapshot().phase).toBe("idle");
  });

  it("the retry finds an offer the user's own check already holds and asks nothing", async () => {
    const w = fakeWorld();
    w.controller.setReady(true);
    w.updater.answer(0).reject("down");
    await settle();
    const manual = w.controller.checkNow();
    w.updater.answer(1).resolve(fakeOffer());
    await manual;
    w.timers.advance(STARTUP_RETRY_MS);
    await settle();
    expect(w.updater.calls()).toBe(2);
    expect(w.controller.getSnapshot().phase).toBe("available");
    expect(w.controller.getSnapshot().offerId).toBe(1);
  });

  it("the retry timer ends with the controller", async () => {
    const w = fakeWorld();
    w.controller.setReady(true);
    w.updater.answer(0).reject("down");
    await settle();
    expect(w.timers.count()).toBe(1);
    w.controller.dispose();
    expect(w.timers.count()).toBe(0);
  });

  it("asks the plug-in with the check time-out", async () => {
    const w = fakeWorld();
    let timeout = 0;
    w.updater.check = (ms) => {
      timeout = ms;
      return Promise.resolve(null);
    };
    await w.controller.checkNow();
    expect(timeout).toBe(UPDATE_CHECK_TIMEOUT_MS);
  });
});

describe("checks by the user", () => {
  it("show checking, then the offer with its notes; each new offer raises the id and releases the old one", async () => {
    const w = fakeWorld();
    const first = fakeOffer("1.0.3", { body: "- one" });
    const checking = w.controller.checkNow();
    expect(w.controller.getSnapshot().phase).toBe("checking");
    w.updater.answer(0).resolve(first);
    expect(await checking).toBe("available");
    expect(w.controller.getSnapshot()).toMatchObject({ phase: "available", version: "1.0.3", notes: "- one", offerId: 1 });

    const second = fakeOffer("1.0.4", { body: undefined as unknown as string, installBlocked: true });
    const again = w.controller.checkNow();
    w.updater.answer(1).resolve(second);
    await again;
    expect(first.close).toHaveBeenCalledTimes(1);
    expect(w.controller.getSnapshot()).toMatchObject({ version: "1.0.4", notes: "", offerId: 2, installBlocked: true });
    expect(phases(w.recordEvent)).toEqual(["checking", "available", "checking", "available"]);
  });

  it.each([
    ["nothing newer", null, "upToDate", "upToDate", null],
    ["a failure", "the update feed is not valid JSON", "error", "error", "the update feed is not valid JSON"],
  ] as const)("%s", async (_name, answer, outcome, phase, error) => {
    const w = fakeWorld();
    const checked = w.controller.checkNow();
    if (answer === null) w.updater.answer(0).resolve(null);
    else w.updater.answer(0).reject(answer);
    expect(await checked).toBe(outcome);
    expect(w.controller.getSnapshot()).toMatchObject({ phase, error, errorAfterPrepare: false });
    if (error) expect(errors(w.recordEvent)).toEqual([["ERROR", { phase: "check", error_class: "string", after_prepare: false }]]);
  });

  it("a check clears an earlier error, even one after preparation", async () => {
    const w = await downloaded({ install: () => Promise.reject("disk full") });
    await w.controller.installAndRestart();
    expect(w.controller.getSnapshot()).toMatchObject({ phase: "error", errorAfterPrepare: true });
    void w.controller.checkNow();
    expect(w.controller.getSnapshot()).toMatchObject({ phase: "checking", error: null, errorAfterPrepare: false });
  });
});

describe("consent and download", () => {
  it("nothing starts without an offer or without the box checked", async () => {
    const w = fakeWorld();
    await w.controller.download(true);
    expect(w.controller.getSnapshot().phase).toBe("idle");
    const offer = fakeOffer();
    const checked = w.controller.checkNow();
    w.updater.answer(0).resolve(offer);
    await checked;
    await w.controller.download(false);
    expect(w.log).toHaveBeenCalledWith("[sonvex-updater] download refused: the EULA box is not checked");
    expect(offer.downloads).toHaveLength(0);
    expect(w.controller.getSnapshot().phase).toBe("available");
  });

  it("consent belongs to one offer: after a new offer, a retry checks again instead of downloading", async () => {
    const w = fakeWorld();
    const first = fakeOffer("1.0.3");
    let checked = w.controller.checkNow();
    w.updater.answer(0).resolve(first);
    await checked;
    const run = w.controller.download(true);
    first.downloads[0].reject("stalled");
    await run;
    expect(w.controller.getSnapshot().phase).toBe("error");

    checked = w.controller.checkNow();
    const second = fakeOffer("1.0.4");
    w.updater.answer(1).resolve(second);
    await checked;
    void w.controller.retry();
    expect(w.updater.calls()).toBe(3);
    expect(second.downloads).toHaveLength(0);
  });

  it.each([
    ["1 MiB pieces of a 20 MiB download", 20 * MiB, Array(20).fill(1 * MiB), [8, 16, 20], 2],
    ["3 MiB pieces", 20 * MiB, [3, 3, 3, 3, 3, 3, 2].map((n) => n * MiB), [9, 18, 20], 2],
    ["one piece below the step", 5 * MiB, [5 * MiB], [5], 0],
    ["no total reported", null, [4 * MiB, 4 * MiB], [8], 1],
  ])("progress is published every 8 MiB and at the end: %s", async (_name, total, pieces, publishedMiB, steps) => {
    const w = fakeWorld();
    const offer = fakeOffer();
    const checked = w.controller.checkNow();
    w.updater.answer(0).resolve(offer);
    await checked;
    const run = w.controller.download(true);
    expect(w.controller.getSnapshot()).toMatchObject({ phase: "downloading", downloadedBytes: 0, totalBytes: null });
    offer.emit({ event: "Started", data: { contentLength: total } });
    expect(w.controller.getSnapshot().totalBytes).toBe(total);
    // What the page sees of the count: its distinct values in order.
    const seen: number[] = [];
    w.controller.subscribe(() => {
      const n = w.controller.getSnapshot().downloadedBytes / MiB;
      if (seen.at(-1) !== n) seen.push(n);
    });
    let notices = 0;
    const stop = w.controller.subscribe(() => notices++);
    for (const n of pieces) offer.emit({ event: "Progress", data: { chunkLength: n } });
    // Between the 8 MiB steps the page is not disturbed.
    expect(notices).toBe(steps);
    stop();
    offer.emit({ event: "Finished" });
    offer.downloads[0].resolve();
    await run;
    expect(seen).toEqual(publishedMiB);
    expect(w.controller.getSnapshot()).toMatchObject({ phase: "ready", downloadedBytes: publishedMiB.at(-1)! * MiB });
    expect(PROGRESS_STEP_BYTES).toBe(8 * MiB);
  });

  it("a failed download is an error before preparation", async () => {
    const w = fakeWorld();
    const offer = fakeOffer();
    const checked = w.controller.checkNow();
    w.updater.answer(0).resolve(offer);
    await checked;
    const run = w.controller.download(true);
    offer.downloads[0].reject("the update's signature does not match its archive — refusing it");
    await run;
    expect(w.controller.getSnapshot()).toMatchObject({
      phase: "error",
      error: "the update's signature does not match its archive — refusing it",
      errorAfterPrepare: false,
    });
    expect(errors(w.recordEvent)).toEqual([["ERROR", { phase: "download", error_class: "string", after_prepare: false }]]);
  });
});

describe("install", () => {
  it.each([
    ["models in the bundle", {}, null, ["prepare_for_update", "install", "relaunch_app"], "installing", false],
    [
      "models kept outside",
      { rawJson: { platforms: { "linux-x86_64": { models: "external" } } } },
      null,
      ["migrate_models_for_update", "prepare_for_update", "install", "relaunch_app"],
      "installing",
      false,
    ],
    [
      "migration fails: the search service still runs",
      { rawJson: { platforms: { "linux-aarch64": { models: "external" } } } },
      "migrate_models_for_update",
      ["migrate_models_for_update"],
      "error",
      false,
    ],
    ["preparation fails", {}, "prepare_for_update", ["prepare_for_update"], "error", false],
    ["install fails after preparation", {}, "install", ["prepare_for_update", "install"], "error", true],
    ["relaunch fails", {}, "relaunch_app", ["prepare_for_update", "install", "relaunch_app"], "error", true],
  ] as const)("%s", async (_name, over, failing, order, phase, afterPrepare) => {
    const w = await downloaded(over);
    const steps: string[] = [];
    const step = (name: string) => () => {
      steps.push(name);
      return failing === name ? Promise.reject(`${name} failed`) : Promise.resolve(null);
    };
    for (const cmd of ["migrate_models_for_update", "prepare_for_update", "relaunch_app"]) {
      w.host.handlers[cmd] = step(cmd);
    }
    w.offer.install.mockImplementation(step("install"));
    w.recordEvent.mockClear();
    await w.controller.installAndRestart();
    expect(steps).toEqual(order);
    const s = w.controller.getSnapshot();
    expect(s.phase).toBe(phase);
    expect(s.errorAfterPrepare).toBe(afterPrepare);
    expect(phases(w.recordEvent)).toEqual(phase === "error" ? ["installing", "error"] : ["installing"]);
    if (failing) {
      expect(s.error).toBe(`${failing} failed`);
      expect(errors(w.recordEvent)).toEqual([
        ["ERROR", { phase: "install", error_class: "string", after_prepare: afterPrepare }],
      ]);
    }
  });

  it("does nothing without an offer or in a build that cannot install", async () => {
    const none = fakeWorld();
    await none.controller.installAndRestart();
    expect(none.host.calls).toEqual([]);

    const dev = fakeWorld(false);
    const offer = fakeOffer();
    const checked = dev.controller.checkNow();
    dev.updater.answer(0).resolve(offer);
    await checked;
    await dev.controller.installAndRestart();
    expect(dev.host.calls).toEqual([]);
    expect(dev.controller.getSnapshot().phase).toBe("available");
  });
});

describe("retry, relaunch and dismiss", () => {
  it("retry downloads again after a recoverable failure of the consented offer, else checks", async () => {
    // Download failed: the consented offer is downloaded again.
    const w = fakeWorld();
    const offer = fakeOffer();
    const checked = w.controller.checkNow();
    w.updater.answer(0).resolve(offer);
    await checked;
    const run = w.controller.download(true);
    offer.downloads[0].reject("stalled");
    await run;
    void w.controller.retry();
    expect(offer.downloads).toHaveLength(2);
    expect(w.updater.calls()).toBe(1);

    // Install failed after preparation: only a check (the dialog offers a relaunch instead).
    const late = await downloaded({ install: () => Promise.reject("no space") });
    await late.controller.installAndRestart();
    void late.controller.retry();
    expect(late.updater.calls()).toBe(2);
    expect(late.offer.downloads).toHaveLength(1);

    // A failed user check with no offer: checks again.
    const bare = fakeWorld();
    const c = bare.controller.checkNow();
    bare.updater.answer(0).reject("offline");
    await c;
    void bare.controller.retry();
    expect(bare.updater.calls()).toBe(2);
  });

  it("a failed relaunch is recorded and written to the console", async () => {
    const w = fakeWorld();
    w.host.handlers.relaunch_app = () => Promise.reject("could not spawn relaunch helper: No such file");
    await w.controller.relaunchApp();
    expect(errors(w.recordEvent)).toEqual([["ERROR", { phase: "relaunch", error_class: "string", after_prepare: true }]]);
    expect(w.log).toHaveBeenCalledWith("[sonvex-updater] relaunch failed:", "could not spawn relaunch helper: No such file");
  });

  async function inPhase(phase: UpdatePhase, opts: { offer?: boolean; afterPrepare?: boolean } = {}) {
    const w = fakeWorld();
    if (opts.offer) {
      const c = w.controller.checkNow();
      w.updater.answer(0).resolve(fakeOffer());
      await c;
    }
    if (phase === "checking") void w.controller.checkNow();
    if (phase === "upToDate") {
      const c = w.controller.checkNow();
      w.updater.answer(w.updater.calls() - 1).resolve(null);
      await c;
    }
    if (phase === "error" && !opts.afterPrepare) {
      const c = w.controller.checkNow();
      w.updater.answer(w.updater.calls() - 1).reject("offline");
      await c;
    }
    return w;
  }

  it.each<[string, () => Promise<ReturnType<typeof fakeWorld>>, Partial<UpdateState>]>([
    ["up to date goes to rest", () => inPhase("upToDate"), { phase: "idle" }],
    ["a running check goes to rest", () => inPhase("checking"), { phase: "idle" }],
    ["an error with an offer goes back to it", () => inPhase("error", { offer: true }), { phase: "available", error: null }],
    ["an error without an offer goes to rest", () => inPhase("error"), { phase: "idle", error: null }],
    ["an offer stays", () => inPhase("available", { offer: true }), { phase: "available" }],
  ])("dismiss: %s", async (_name, make, expected) => {
    const w = await make();
    w.recordEvent.mockClear();
    w.controller.dismiss();
    expect(w.controller.getSnapshot()).toMatchObject(expected);
    expect(phases(w.recordEvent)).toEqual([]);
  });

  it("dismiss keeps an error after preparation", async () => {
    const w = await downloaded({ install: () => Promise.reject("no space") });
    await w.controller.installAndRestart();
    w.controller.dismiss();
    expect(w.controller.getSnapshot()).toMatchObject({ phase: "error", errorAfterPrepare: true, error: "no space" });
  });
});

describe("rules", () => {
  it.each([
    [{ platforms: { "linux-x86_64": { models: "external" } } }, true],
    [{ platforms: { "linux-x86_64": { models: "bundled" } } }, false],
    [{ platforms: { "darwin-aarch64": { models: "external" } } }, false],
    [{ platforms: { "linux-x86_64": "external" } }, false],
    [{ platforms: null }, false],
    [null, false],
    ["text", false],
  ])("models outside the bundle: %j → %s", (raw, expected) => {
    expect(modelsLiveOutside(raw)).toBe(expected);
  });

  it.each<[UpdatePhase, boolean, boolean]>([
    ["idle", false, false],
    ["checking", false, false],
    ["upToDate", false, false],
    ["available", false, true],
    ["downloading", false, true],
    ["ready", false, true],
    ["installing", false, true],
    ["error", false, false],
    ["error", true, true],
  ])("the header button in %s (after preparation %s) opens the dialog: %s", (phase, afterPrepare, opens) => {
    expect(buttonOpensDialog({ ...INITIAL_UPDATE_STATE, phase, errorAfterPrepare: afterPrepare })).toBe(opens);
  });
});
