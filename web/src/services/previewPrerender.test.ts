import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createPreviewPrerender } from "./previewPrerender";
import type { RenderRequest } from "./regionExporter";

const source = { fileId: 3, rate: 1.5, preservePitch: true, pitch: 0, sourcePath: "/L/a.wav" };
const plan = (startMs: number, endMs: number) => ({ key: `3|${startMs}|${endMs}|1.5|1|0`, startMs, endMs });

function fakeExporter() {
  const renders: { req: RenderRequest; resolve: (p: string) => void }[] = [];
  const onDisk = new Set<string>();
  return {
    renders,
    onDisk,
    exporter: {
      getRegionRender: (req: RenderRequest) => new Promise<string>((resolve) => renders.push({ req, resolve })),
      warmRegionRender: (req: RenderRequest) => void warmCalls.push(req),
      fileExists: async (p: string) => onDisk.has(p),
    },
  };
}
const warmCalls: RenderRequest[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  warmCalls.length = 0;
});
afterEach(() => vi.useRealTimers());

describe("preview renders ahead of time", () => {
  it("renders 300 ms after the last change and keeps only the newest result", async () => {
    const f = fakeExporter();
    const pre = createPreviewPrerender(f.exporter);
    pre.regionChanged(plan(0, 1000), source);
    vi.advanceTimersByTime(300);
    expect(f.renders).toHaveLength(1);
    // The speed changes while the first render runs: ready render dropped, a new one 300 ms later.
    pre.regionChanged(plan(0, 1000), { ...source, rate: 2 });
    vi.advanceTimersByTime(299);
    expect(f.renders).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(f.renders[1].req.rate).toBe(2);
    f.renders[0].resolve("/r/old.wav");
    await vi.advanceTimersByTimeAsync(0);
    expect(pre.getSnapshot().ready).toBeNull();
    f.renders[1].resolve("/r/new.wav");
    await vi.advanceTimersByTimeAsync(0);
    expect(pre.getSnapshot().ready).toEqual({ key: plan(0, 1000).key, path: "/r/new.wav" });
  });

  it("renders again when the ready file vanished from disk", async () => {
    const f = fakeExporter();
    const pre = createPreviewPrerender(f.exporter);
    pre.regionChanged(plan(0, 500), source);
    vi.advanceTimersByTime(300);
    f.renders[0].resolve("/r/a.wav");
    await vi.advanceTimersByTimeAsync(0);
    f.onDisk.add("/r/a.wav");
    await pre.confirmReady();
    expect(f.renders).toHaveLength(1);
    f.onDisk.clear();
    await pre.confirmReady();
    expect(pre.getSnapshot().ready).toBeNull();
    expect(f.renders).toHaveLength(2);
    f.renders[1].resolve("/r/a2.wav");
    await vi.advanceTimersByTimeAsync(0);
    expect(pre.getSnapshot().ready?.path).toBe("/r/a2.wav");
  });

  it("a check already running is shared: a second caller waits for its answer instead of starting another", async () => {
    const f = fakeExporter();
    let answer: (exists: boolean) => void = () => {};
    let asked = 0;
    f.exporter.fileExists = () => {
      asked++;
      return new Promise<boolean>((resolve) => (answer = resolve));
    };
    const pre = createPreviewPrerender(f.exporter);
    pre.regionChanged(plan(0, 500), source);
    vi.advanceTimersByTime(300);
    f.renders[0].resolve("/r/a.wav");
    await vi.advanceTimersByTimeAsync(0);
    const onFocus = pre.confirmReady();
    let settled = false;
    const onDrag = pre.confirmReady().then(() => (settled = true));
    expect(asked).toBe(1);
    expect(pre.getSnapshot().checking.has("/r/a.wav")).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(false);
    answer(true);
    await Promise.all([onFocus, onDrag]);
    expect(settled).toBe(true);
    expect(pre.getSnapshot().checking.size).toBe(0);
    expect(pre.getSnapshot().ready?.path).toBe("/r/a.wav");
    // Once answered, the next intent checks again.
    void pre.confirmReady();
    expect(asked).toBe(2);
  });

  it("warms the whole file 500 ms after the last change only when due", () => {
    const f = fakeExporter();
    const pre = createPreviewPrerender(f.exporter);
    pre.wholeFileChanged(true, source, 2.0004);
    vi.advanceTimersByTime(400);
    pre.wholeFileChanged(true, source, 2.0004);
    vi.advanceTimersByTime(499);
    expect(warmCalls).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(warmCalls).toEqual([{ ...source, startMs: 0, endMs: 2000 }]);
    pre.wholeFileChanged(true, source, 2);
    pre.wholeFileChanged(false, source, 2);
    vi.advanceTimersByTime(1000);
    expect(warmCalls).toHaveLength(1);
  });
});
