import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { detailWatchdog, followAnalysis, type AnalysisProgressEvent } from "./denseWaveformClient";
import { encodeSnapshot } from "../lib/analysisSnapshotFixture";

const channel = [[[-0.1, -0.2], [0.1, 0.2], [0.05, 0.1]]];

function source() {
  const waits: { since: number; resolve: (b: Uint8Array) => void; reject: (e: unknown) => void }[] = [];
  let handler: ((e: AnalysisProgressEvent) => void) | null = null;
  const unlisten = vi.fn();
  let listenResult: Promise<() => void> = Promise.resolve(unlisten);
  return {
    waits,
    unlisten,
    failListen: () => (listenResult = Promise.reject(new Error("no events"))),
    emit: (e: AnalysisProgressEvent) => handler?.(e),
    src: {
      invoke: (_gen: number, since: number) =>
        new Promise<Uint8Array>((resolve, reject) => waits.push({ since, resolve, reject })),
      listen: (h: (e: AnalysisProgressEvent) => void) => {
        handler = h;
        return listenResult;
      },
    },
  };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("followAnalysis", () => {
  it("pulls once subscribed, coalesces events during a pull into one more pull", async () => {
    const s = source();
    const got: number[] = [];
    followAnalysis(3, s.src, (snap) => got.push(snap.revision));
    await flush();
    expect(s.waits).toHaveLength(1);
    s.emit({ gen: 3, revision: 2 });
    s.emit({ gen: 3, revision: 3 });
    s.waits[0].resolve(encodeSnapshot({ gen: 3, revision: 1, data: channel }));
    await flush();
    expect(got).toEqual([1]);
    expect(s.waits).toHaveLength(2);
    expect(s.waits[1].since).toBe(1);
    // Same revision again: not delivered twice.
    s.waits[1].resolve(encodeSnapshot({ gen: 3, revision: 1, data: channel }));
    await flush();
    expect(got).toEqual([1]);
    expect(s.waits).toHaveLength(2);
  });

  it("ignores other generations, unchanged replies and failures", async () => {
    const s = source();
    const got: number[] = [];
    followAnalysis(3, s.src, (snap) => got.push(snap.revision));
    await flush();
    s.waits[0].resolve(encodeSnapshot({ gen: 4, revision: 9, data: channel }));
    await flush();
    s.emit({ gen: 4, revision: 10 });
    await flush();
    expect(s.waits).toHaveLength(1);
    s.emit({ gen: 3, revision: 1 });
    await flush();
    s.waits[1].resolve(encodeSnapshot({ gen: 3, revision: 5, flags: 4 }));
    await flush();
    s.emit({ gen: 3, revision: 6 });
    await flush();
    expect(s.waits[2].since).toBe(5);
    s.waits[2].reject("analysis gone");
    await flush();
    s.emit({ gen: 3, revision: 6 });
    await flush();
    s.waits[3].resolve(encodeSnapshot({ gen: 3, revision: 6, data: channel }));
    await flush();
    expect(got).toEqual([6]);
  });

  it("pulls once even when subscribing fails, and nothing reaches it after dispose", async () => {
    const s = source();
    s.failListen();
    const onSnap = vi.fn();
    const dispose = followAnalysis(3, s.src, onSnap);
    await flush();
    expect(s.waits).toHaveLength(1);
    dispose();
    s.waits[0].resolve(encodeSnapshot({ gen: 3, revision: 1, data: channel }));
    await flush();
    expect(onSnap).not.toHaveBeenCalled();
  });

  it("drops a subscription that arrives after dispose", async () => {
    const s = source();
    const dispose = followAnalysis(3, s.src, () => {});
    dispose();
    await flush();
    expect(s.unlisten).toHaveBeenCalledTimes(1);
  });
});

describe("detailWatchdog", () => {
  it("reports never_arrived once when nothing comes within 5 s", () => {
    const verdicts: unknown[] = [];
    const w = detailWatchdog((v) => verdicts.push(v));
    w.armed();
    vi.advanceTimersByTime(4999);
    expect(verdicts).toEqual([]);
    vi.advanceTimersByTime(1);
    vi.advanceTimersByTime(60_000);
    expect(verdicts).toEqual([{ kind: "never_arrived", reason: "no detail arrived within 5 s of the native load" }]);
    expect(w.verdict()?.kind).toBe("never_arrived");
  });

  it("clears on progress, reports a stall after 20 s and a failure at once", () => {
    const verdicts: unknown[] = [];
    const w = detailWatchdog((v) => verdicts.push(v));
    w.armed();
    vi.advanceTimersByTime(1000);
    w.noteUpdate({ complete: false, failed: null });
    vi.advanceTimersByTime(19_999);
    expect(verdicts).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(verdicts).toEqual([
      { kind: "stalled", reason: "the detail stopped arriving for 20 s before it was complete" },
    ]);
    w.noteUpdate({ complete: false, failed: "decoder lost" });
    w.noteUpdate({ complete: false, failed: "decoder lost" });
    w.noteUpdate({ complete: true, failed: null });
    vi.advanceTimersByTime(60_000);
    expect(verdicts.slice(1)).toEqual([{ kind: "failed", reason: "the analysis failed: decoder lost" }, null]);
    w.dispose();
    w.armed();
    vi.advanceTimersByTime(10_000);
    expect(verdicts).toHaveLength(3);
  });
});
