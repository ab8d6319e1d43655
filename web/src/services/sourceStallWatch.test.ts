import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeWatchHost } from "./fakeWatchHost";
import { createSourceStallWatch } from "./sourceStallWatch";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(100_000);
});
afterEach(() => vi.useRealTimers());

function started() {
  const fake = fakeWatchHost({ native_audio_fill_poke: () => null });
  const watch = createSourceStallWatch(fake.host);
  const stop = watch.start();
  const stall = (gen: number, stalled: boolean, elapsed_ms: number, error = "range fetch failed: deadline passed") =>
    fake.emit("native-audio-event", { kind: "stall", gen, stalled, elapsed_ms, streak: 1, error });
  return { ...fake, watch, stop, stall };
}

describe("source stall watch", () => {
  it("a stall reported 500 ms in shows 1500 ms later", async () => {
    const { watch, stall } = started();
    stall(2, true, 500);
    await vi.advanceTimersByTimeAsync(1499);
    expect(watch.getSnapshot().stalled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(watch.getSnapshot()).toEqual({ stalled: true, since: 99_500, error: "range fetch failed: deadline passed" });
  });

  it("a stall reported 2500 ms in shows at once and already counts 2 s", () => {
    const { watch, stall } = started();
    stall(2, true, 2500);
    const s = watch.getSnapshot();
    expect(s.stalled).toBe(true);
    expect(Math.floor((Date.now() - s.since) / 1000)).toBe(2);
  });

  it("reading again clears it and cancels a pending one", async () => {
    const { watch, stall } = started();
    stall(2, true, 2500);
    stall(2, false, 4000);
    expect(watch.getSnapshot().stalled).toBe(false);
    stall(2, true, 100);
    stall(2, false, 300);
    await vi.advanceTimersByTimeAsync(5000);
    expect(watch.getSnapshot().stalled).toBe(false);
  });

  it("a report for an older source generation is ignored", () => {
    const { watch, stall } = started();
    stall(5, true, 3000);
    stall(4, false, 3000);
    expect(watch.getSnapshot().stalled).toBe(true);
    stall(6, false, 0);
    expect(watch.getSnapshot().stalled).toBe(false);
  });

  it("other engine events are not stalls", () => {
    const { watch, emit } = started();
    emit("native-audio-event", { kind: "anchor", gen: 9, pos_s: 1 });
    expect(watch.getSnapshot().stalled).toBe(false);
  });

  it("Retry now pokes the fill worker", async () => {
    const { watch, calls } = started();
    watch.retry();
    await Promise.resolve();
    expect(calls.map((c) => c.cmd)).toEqual(["native_audio_fill_poke"]);
  });

  it("outside the host nothing is watched", () => {
    const fake = fakeWatchHost({}, false);
    createSourceStallWatch(fake.host).start();
    expect(fake.listening("native-audio-event")).toBe(0);
  });
});
