import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeWatchHost } from "./fakeWatchHost";
import { createOutputBlockWatch } from "./outputBlockWatch";

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function started(answers: Record<string, (args?: Record<string, unknown>) => unknown> = {}) {
  const fake = fakeWatchHost({ native_audio_output_holders: () => [], ...answers });
  const watchOutputDevice = vi.fn();
  const watch = createOutputBlockWatch(fake.host, { watchOutputDevice });
  const stop = watch.start();
  const report = (p: unknown) => fake.emit("native-audio-stream", p);
  return { ...fake, watch, stop, report, watchOutputDevice };
}

describe("output block watch", () => {
  it("installs the output-device listener and subscribes", () => {
    const { watchOutputDevice, listening } = started();
    expect(watchOutputDevice).toHaveBeenCalledTimes(1);
    expect(listening("native-audio-stream")).toBe(1);
  });

  it("a gone device the host retries in 1000 ms shows 1500 ms later", async () => {
    const { watch, report } = started();
    report({ state: "error", code: "device_gone", error: "no sink", retry_in_ms: 1000 });
    await vi.advanceTimersByTimeAsync(1499);
    expect(watch.getSnapshot().kind).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(watch.getSnapshot()).toEqual({ kind: "device_gone", error: "no sink", holders: [] });
  });

  it("an open output before then cancels it", async () => {
    const { watch, report } = started();
    report({ state: "error", code: "device_gone", error: "no sink", retry_in_ms: 1000 });
    await vi.advanceTimersByTimeAsync(800);
    report({ state: "open" });
    await vi.advanceTimersByTimeAsync(5000);
    expect(watch.getSnapshot().kind).toBeNull();
  });

  it("a gone device the host waits on shows at once, and clears when the output opens", async () => {
    const { watch, report } = started();
    report({ state: "error", code: "device_gone", error: "no sink" });
    expect(watch.getSnapshot().kind).toBe("device_gone");
    report({ state: "open" });
    expect(watch.getSnapshot().kind).toBeNull();
  });

  it("a busy device shows at once and fills in who holds it", async () => {
    const { watch, report, calls } = started({ native_audio_output_holders: () => [{ pid: 77, name: "ms-teams" }, { bad: 1 }] });
    report({ state: "error", code: "device_busy", error: "in use", retry_in_ms: 1000 });
    expect(watch.getSnapshot()).toEqual({ kind: "device_busy", error: "in use", holders: [] });
    await flush();
    expect(calls.map((c) => c.cmd)).toEqual(["native_audio_output_holders"]);
    expect(watch.getSnapshot().holders).toEqual([{ pid: 77, name: "ms-teams" }]);
  });

  it("a holder answer overtaken by a newer report is dropped", async () => {
    let answer: (v: unknown) => void = () => {};
    const { watch, report } = started({ native_audio_output_holders: () => new Promise((r) => (answer = r)) });
    report({ state: "error", code: "device_busy", error: "in use" });
    report({ state: "error", code: "format_refused", error: "refused" });
    answer([{ pid: 1, name: "zoom" }]);
    await flush();
    expect(watch.getSnapshot()).toEqual({ kind: "format_refused", error: "refused", holders: [] });
  });

  it("ignores unknown codes and states", () => {
    const { watch, report } = started();
    report({ state: "error", code: "device_melted" });
    report({ state: "starting" });
    expect(watch.getSnapshot().kind).toBeNull();
  });

  it("Retry and Sound settings ask the host and ignore failures", async () => {
    const { watch, calls } = started({ native_audio_device_changed: () => null });
    watch.retry();
    watch.openSoundSettings();
    await flush();
    expect(calls.map((c) => c.cmd)).toEqual(["native_audio_device_changed", "open_sound_settings"]);
  });

  it("stopping unsubscribes and drops a pending report", async () => {
    const { watch, report, stop, listening } = started();
    report({ state: "error", code: "other", error: "x", retry_in_ms: 100 });
    stop();
    expect(listening("native-audio-stream")).toBe(0);
    await vi.advanceTimersByTimeAsync(1000);
    expect(watch.getSnapshot().kind).toBeNull();
  });

  it("outside the host it installs nothing", () => {
    const fake = fakeWatchHost({}, false);
    const watchOutputDevice = vi.fn();
    createOutputBlockWatch(fake.host, { watchOutputDevice }).start();
    expect(watchOutputDevice).not.toHaveBeenCalled();
    expect(fake.listening("native-audio-stream")).toBe(0);
  });
});
