import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { engineIssuePrompt } from "../lib/engineIssues";
import type { EngineVerdict } from "../lib/playbackErrorTable";
import { createEngineHealthWatch, engineConditions } from "./engineHealthWatch";
import { fakeWatchHost } from "./fakeWatchHost";
import type { RestartOutcome } from "./recoveryCoordinator";

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
});
afterEach(() => vi.useRealTimers());

function presence() {
  let listener: ((v: EngineVerdict) => void) | null = null;
  return {
    probeEngine: vi.fn(() => Promise.resolve("present")),
    onEngineVerdict: (l: (v: EngineVerdict) => void) => {
      listener = l;
      return () => (listener = null);
    },
    verdict: (v: EngineVerdict) => listener?.(v),
  };
}

const snap = { ts: 1, reason: "restart-sonvex.engine_gone", sections: {} };

function started(
  answers: Record<string, (args?: Record<string, unknown>) => unknown> = {},
  restart: (reason: string, told: boolean) => Promise<RestartOutcome> = () =>
    Promise.resolve({ restarted: true, verdict: null, onDisk: true, snap }),
) {
  // As the coordinator does: a restart that goes ahead is shown to its caller before the relaunch.
  const restartThen = async (reason: string, told: boolean, beforeRelaunch: (o: RestartOutcome) => void) => {
    const outcome = await restart(reason, told);
    if (outcome.restarted) beforeRelaunch(outcome);
    return outcome;
  };
  const fake = fakeWatchHost({
    native_audio_engine_gone: () => false,
    native_audio_engine_unresponsive_state: () => null,
    native_audio_table_refusal_state: () => null,
    native_audio_delivery_state: () => null,
    ...answers,
  });
  const engine = presence();
  const reloadPreview = vi.fn(() => true);
  const recordEvent = vi.fn();
  const restartFn = vi.fn(restartThen);
  const watch = createEngineHealthWatch({ host: fake.host, presence: engine, restart: restartFn, reloadPreview, recordEvent });
  const stop = watch.start();
  const event = (p: unknown) => fake.emit("native-audio-event", p);
  const prompt = (issue: Parameters<typeof engineIssuePrompt>[0]) => {
    const s = watch.getSnapshot();
    return engineIssuePrompt(issue, s.retries[issue], s.now, s.sessionSave);
  };
  return { ...fake, engine, watch, stop, event, reloadPreview, recordEvent, restart: restartFn, prompt };
}

describe("engine health: start-up", () => {
  it("probes the engine and asks the four state queries", async () => {
    const { calls, engine } = started();
    await flush();
    expect(engine.probeEngine).toHaveBeenCalled();
    expect(calls.map((c) => c.cmd).sort()).toEqual([
      "native_audio_delivery_state",
      "native_audio_engine_gone",
      "native_audio_engine_unresponsive_state",
      "native_audio_table_refusal_state",
    ]);
  });

  it("takes what the queries report", async () => {
    const { watch } = started({
      native_audio_engine_gone: () => true,
      native_audio_engine_unresponsive_state: () => ({ call: 4, stage: "entered", elapsed_ms: 5250 }),
      native_audio_table_refusal_state: () => ({ gen: 3, epoch: 1, reason: "table rate disagrees with the device" }),
      native_audio_delivery_state: () => ({ divergence: "silent", device_gen: 2, source_gen: 3, elapsed_ms: 0 }),
    });
    await flush();
    expect(engineConditions(watch.getSnapshot())).toEqual({
      engineMissing: false,
      engineGone: true,
      engineUnresponsive: true,
      deliveryDiverged: true,
      sourceRefused: true,
    });
  });

  it("an event that arrived first is not overwritten by a late query answer", async () => {
    let answer: (v: unknown) => void = () => {};
    const { watch, event } = started({ native_audio_delivery_state: () => new Promise((r) => (answer = r)) });
    event({ kind: "delivery", diverged: false, divergence: "silent", device_gen: 0, source_gen: 0, elapsed_ms: 1200 });
    answer({ divergence: "silent", device_gen: 2, source_gen: 3, elapsed_ms: 0 });
    await flush();
    expect(watch.getSnapshot().delivery).toBeNull();
  });

  it("the engine counts as missing once its presence is known and not present", async () => {
    const { watch, engine } = started();
    expect(engineConditions(watch.getSnapshot()).engineMissing).toBe(false);
    engine.verdict("absent");
    expect(engineConditions(watch.getSnapshot()).engineMissing).toBe(true);
    engine.verdict("present");
    expect(engineConditions(watch.getSnapshot()).engineMissing).toBe(false);
  });

  it("outside the host nothing is probed or asked", async () => {
    const fake = fakeWatchHost({}, false);
    const engine = presence();
    createEngineHealthWatch({ host: fake.host, presence: engine, restart: vi.fn(), reloadPreview: vi.fn() }).start();
    await flush();
    expect(engine.probeEngine).not.toHaveBeenCalled();
    expect(fake.calls).toHaveLength(0);
  });
});

describe("engine health: events", () => {
  it("a gone engine stays gone", () => {
    const { watch, emit } = started();
    emit("native-audio-engine-gone", null);
    expect(watch.getSnapshot().engineGone).toBe(true);
  });

  it("table refusals follow the highest generation", () => {
    const { watch, event } = started();
    event({ kind: "table_refused", refused: true, gen: 5, epoch: 2, reason: "unknown" });
    event({ kind: "table_refused", refused: false, gen: 4, epoch: 9, reason: "" });
    expect(watch.getSnapshot().tableRefusal).toEqual({ gen: 5, epoch: 2, reason: "unknown" });
    event({ kind: "table_refused", refused: false, gen: 5, epoch: 2, reason: "" });
    expect(watch.getSnapshot().tableRefusal).toBeNull();
  });

  it("an unresponsive engine that answers again clears its prompt and its retries", async () => {
    const { watch, event } = started({}, () => Promise.resolve({ restarted: true, verdict: null, onDisk: true, snap }));
    event({ kind: "engine_unresponsive", unresponsive: true, call: 3, stage: "querying", elapsed_ms: 5000 });
    await watch.act("engine_unresponsive");
    expect(watch.getSnapshot().retries.engine_unresponsive.attempts).toBe(1);
    event({ kind: "engine_unresponsive", unresponsive: false, call: 3, stage: "querying", elapsed_ms: 6000 });
    expect(watch.getSnapshot().unresponsive).toBeNull();
    expect(watch.getSnapshot().retries.engine_unresponsive).toEqual({ attempts: 0, pendingSince: null });
  });
});

describe("engine health: remedies", () => {
  it("Reconnect output answered true counts an attempt; 4 s later the prompt says it did not help", async () => {
    const { watch, event, prompt } = started({ native_audio_force_reopen: () => true });
    event({ kind: "delivery", diverged: true, divergence: "stalled", device_gen: 1, source_gen: 2, elapsed_ms: 0 });
    await watch.act("delivery");
    expect(prompt("delivery").attemptsNote).toBe(" (1 attempt)");
    expect(prompt("delivery").summary).toBe("Playing, but no sound is reaching your output");
    await vi.advanceTimersByTimeAsync(3500);
    expect(prompt("delivery").summary).toBe("Playing, but no sound is reaching your output");
    await vi.advanceTimersByTimeAsync(500);
    expect(prompt("delivery").summary).toBe("Playing, but no sound is reaching your output - retry did not help");
    // The refresh stops once nothing is pending any more.
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    ["false", () => false],
    ["a failure", () => Promise.reject("owner gone")],
  ])("Reconnect output answered %s counts nothing", async (_name, answer) => {
    const { watch } = started({ native_audio_force_reopen: answer });
    await watch.act("delivery");
    expect(watch.getSnapshot().retries.delivery.attempts).toBe(0);
  });

  it("Play again reloads the preview, and counts only when one is shown", async () => {
    const { watch, reloadPreview } = started();
    await watch.act("source_refused");
    expect(reloadPreview).toHaveBeenCalledTimes(1);
    expect(watch.getSnapshot().retries.source_refused.attempts).toBe(1);
    reloadPreview.mockReturnValue(false);
    await watch.act("source_refused");
    expect(watch.getSnapshot().retries.source_refused.attempts).toBe(1);
  });

  it("Restart Sonvex with an unsaved session does not restart; the second press restarts anyway", async () => {
    const outcomes: RestartOutcome[] = [
      { restarted: false, verdict: { lost: null }, onDisk: false, snap },
      { restarted: true, verdict: { lost: null }, onDisk: false, snap },
    ];
    const { watch, emit, prompt, restart, recordEvent } = started({}, () => Promise.resolve(outcomes.shift()!));
    emit("native-audio-engine-gone", null);
    await watch.act("engine_gone");
    expect(restart).toHaveBeenLastCalledWith("restart-sonvex.engine_gone", false, expect.any(Function));
    expect(prompt("engine_gone")).toMatchObject({
      summary: "Sonvex's audio engine has stopped - session not saved",
      actionLabel: "Restart anyway",
    });
    expect(watch.getSnapshot().retries.engine_gone.attempts).toBe(0);
    await watch.act("engine_gone");
    expect(restart).toHaveBeenLastCalledWith("restart-sonvex.engine_gone", true, expect.any(Function));
    expect(watch.getSnapshot().retries.engine_gone.attempts).toBe(1);
    expect(recordEvent).toHaveBeenCalledWith(
      "app.recovery_capture",
      "INFO",
      expect.objectContaining({ reason: "restart-sonvex.engine_gone", snapshot_via: "none" }),
    );
  });

  it("a stored session is recorded as kept on file", async () => {
    const { watch, recordEvent } = started();
    await watch.act("engine_missing");
    expect(recordEvent).toHaveBeenCalledWith("app.recovery_capture", "INFO", expect.objectContaining({ snapshot_via: "file-only" }));
  });

  it("a shown verdict for the missing engine goes once the engine is present", async () => {
    const { watch, engine } = started({}, () => Promise.resolve({ restarted: false, verdict: { lost: ["app"] }, onDisk: false, snap }));
    engine.verdict("refused");
    await watch.act("engine_missing");
    expect(watch.getSnapshot().sessionSave).toEqual({ kind: "engine_missing", verdict: { lost: ["app"] } });
    engine.verdict("present");
    expect(watch.getSnapshot().sessionSave).toBeNull();
  });

  it("a second press while the session is being saved does nothing", async () => {
    let finish: (o: RestartOutcome) => void = () => {};
    const { watch, restart } = started({}, () => new Promise((r) => (finish = r)));
    const first = watch.act("engine_gone");
    await watch.act("engine_gone");
    expect(restart).toHaveBeenCalledTimes(1);
    finish({ restarted: true, verdict: null, onDisk: true, snap });
    await first;
    expect(watch.getSnapshot().restarting).toBe(false);
  });
});
