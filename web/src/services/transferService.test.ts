import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createTransferService, type TransferItem } from "./transferService";
import { createRegionExporter } from "./regionExporter";
import type { ResultRow } from "../lib/sidecarTypes";
import { TransferSupersededError } from "../lib/regionExportNames";

const row = (id: number, duration = 2): ResultRow => ({
  id,
  file_path: `/L/Sounds/f${id}.wav`,
  relative_path: `Sounds/f${id}.wav`,
  library_root: "/L",
  duration_seconds: duration,
  sample_rate: 48000,
  channels: 2,
});

function setup(opts: { storage?: Record<string, string>; host?: Record<string, (args: Record<string, unknown>) => unknown> } = {}) {
  const pendingRenders: { args: Record<string, unknown>; resolve: (p: string) => void; reject: (e: unknown) => void }[] = [];
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const host: Record<string, (args: Record<string, unknown>) => unknown> = {
    render_region_wav_native: (args) =>
      new Promise((resolve, reject) => pendingRenders.push({ args, resolve: resolve as (p: string) => void, reject })),
    missing_source_paths: () => [],
    copy_files_to_clipboard: () => null,
    insert_to_daw: () => ({ daw: "Audacity", placeByClick: false }),
    drag_files: () => {
      throw "not-windows";
    },
    ...opts.host,
  };
  const invoke = async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    return host[cmd](args);
  };
  const stored = opts.storage ?? {};
  const exporter = createRegionExporter({ invoke: invoke as never, log: () => {} });
  const dragEvents: ((m: unknown) => void)[] = [];
  const svc = createTransferService({
    invoke: invoke as never,
    exporter,
    storage: { getItem: (k) => stored[k] ?? null, setItem: () => {} },
    nativeDrag: async (_req, onEvent) => {
      dragEvents.push(onEvent);
    },
  });
  const messages: [string, boolean][] = [];
  svc.onTransferMessage((text, ok) => messages.push([text, ok]));
  const copies = () => calls.filter((c) => c.cmd === "copy_files_to_clipboard").map((c) => c.args.paths);
  return { svc, calls, pendingRenders, messages, copies, dragEvents };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const flush = () => vi.advanceTimersByTimeAsync(0);

describe("gestures and messages", () => {
  it("a newer gesture supersedes older ones and the hook hears each", () => {
    const t = setup();
    const hook = vi.fn();
    t.svc.onGestureStarted(hook);
    const a = t.svc.newGesture();
    const b = t.svc.newGesture();
    expect([a.isCurrent(), b.isCurrent()]).toEqual([false, true]);
    expect(hook.mock.calls).toEqual([[1], [2]]);
    expect(t.svc.currentGestureToken()).toBe(2);
  });

  it("delivers a message only when its token is not older than the last delivered", () => {
    const t = setup();
    t.svc.postTransferMessage(5, "five", true);
    t.svc.postTransferMessage(3, "three", false);
    t.svc.postTransferMessage(5, "five again", false);
    expect(t.messages).toEqual([
      ["five", true],
      ["five again", false],
    ]);
  });

  it("refuses to copy for a superseded gesture", async () => {
    const t = setup();
    const g = t.svc.newGesture();
    t.svc.newGesture();
    await expect(t.svc.copyFiles(["/a"], g)).rejects.toBeInstanceOf(TransferSupersededError);
    expect(t.copies()).toEqual([]);
  });
});

describe("rendering a set", () => {
  it("renders five changed sounds four at a time with progress 0/5 to 5/5", async () => {
    const t = setup();
    const items: TransferItem[] = [1, 2, 3, 4, 5].map((id) => ({
      file: row(id),
      playback: { rate: 2, preservePitch: true, pitch: 0 },
    }));
    const progress: string[] = [];
    const g = t.svc.newGesture();
    const p = t.svc.renderForTransfer(items, { gesture: g, onProgress: (x) => progress.push(`${x.done}/${x.total}`) });
    await flush();
    expect(t.pendingRenders).toHaveLength(4);
    expect(t.pendingRenders[0].args).toMatchObject({ startMs: 0, endMs: 2000, rate: 2 });
    t.pendingRenders[1].resolve("/r/2.wav");
    await flush();
    expect(t.pendingRenders).toHaveLength(5);
    for (const r of t.pendingRenders) r.resolve(`/r/${r.args.fileId}.wav`);
    expect(await p).toEqual(["/r/1.wav", "/r/2.wav", "/r/3.wav", "/r/4.wav", "/r/5.wav"]);
    expect(progress).toEqual(["0/5", "1/5", "2/5", "3/5", "4/5", "5/5"]);
  });

  it("hands unchanged sounds over as their source files", async () => {
    const t = setup();
    const g = t.svc.newGesture();
    const paths = await t.svc.renderForTransfer(
      [{ file: row(1), playback: { rate: 1, preservePitch: false, pitch: 7 } }],
      { gesture: g },
    );
    expect(paths).toEqual(["/L/Sounds/f1.wav"]);
    expect(t.pendingRenders).toHaveLength(0);
  });

  it("ends as superseded when a newer gesture arrives meanwhile", async () => {
    const t = setup();
    const g = t.svc.newGesture();
    const progress = vi.fn();
    const p = t.svc
      .renderForTransfer([{ file: row(1), playback: { rate: 2, preservePitch: true, pitch: 0 } }], { gesture: g, onProgress: progress })
      .catch((e) => e);
    await flush();
    t.svc.newGesture();
    t.pendingRenders[0].resolve("/r/1.wav");
    expect(await p).toBeInstanceOf(TransferSupersededError);
    expect(progress.mock.calls).toEqual([[{ done: 0, total: 1 }]]);
  });

  it("uses the stored settings for one row and neutral ones for a set unless asked", async () => {
    const t = setup({ storage: { "sonvex-rate": "0.5" } });
    const one = t.svc.renderRowsForTransfer([row(1)], { gesture: t.svc.newGesture() });
    await flush();
    expect(t.pendingRenders).toHaveLength(1);
    t.pendingRenders[0].resolve("/r/1.wav");
    expect(await one).toEqual(["/r/1.wav"]);
    expect(await t.svc.renderRowsForTransfer([row(2), row(3)], { gesture: t.svc.newGesture() })).toEqual([
      "/L/Sounds/f2.wav",
      "/L/Sounds/f3.wav",
    ]);
    const set = t.svc.renderRowsForTransfer([row(2), row(3)], { gesture: t.svc.newGesture(), applyPitchRateToSet: true });
    await flush();
    expect(t.pendingRenders).toHaveLength(3);
    t.pendingRenders.slice(1).forEach((r) => r.resolve(`/r/${r.args.fileId}.wav`));
    expect(await set).toEqual(["/r/2.wav", "/r/3.wav"]);
  });
});

describe("insert", () => {
  const neutral = { rate: 1, preservePitch: true, pitch: 0 };
  it("checks sources, copies, then pastes", async () => {
    const t = setup();
    const inserted = await t.svc.insertItems([{ file: row(1), playback: neutral }], { gesture: t.svc.newGesture() });
    expect(inserted).toEqual({ daw: "Audacity", placeByClick: false });
    expect(t.calls.map((c) => c.cmd)).toEqual(["missing_source_paths", "copy_files_to_clipboard", "insert_to_daw"]);
  });

  it.each([
    [() => ["/L/Sounds/f1.wav"], "named source no longer exists: /L/Sounds/f1.wav"],
    [() => "nope", "source check failed: answer is not a list of paths: string"],
    [() => { throw "disk gone"; }, "source check failed: disk gone"],
  ])("refuses when the source check says %#", async (answer, message) => {
    const t = setup({ host: { missing_source_paths: answer } });
    const err = await t.svc.insertItems([{ file: row(1), playback: neutral }], { gesture: t.svc.newGesture() }).catch((e) => e);
    expect(err).toMatchObject({ name: "RegionExportError", code: "file_unavailable", message });
    expect(t.copies()).toEqual([]);
  });

  it("refuses an empty batch", async () => {
    const t = setup();
    await expect(t.svc.insertItems([], { gesture: t.svc.newGesture() })).rejects.toThrow("empty insert batch");
  });
});

describe("transfer controller", () => {
  function controller(t: ReturnType<typeof setup>, put: (g: { token: number }) => Promise<void>) {
    const copyStatus: string[] = [];
    const insertStatus: string[] = [];
    const stop = vi.fn();
    const c = t.svc.transferController({
      putSelectionOnClipboard: put,
      multiCopy: () => false,
      multiInsert: () => false,
      stopPlayback: stop,
      setCopyStatus: (s) => copyStatus.push(s),
      setInsertStatus: (s) => insertStatus.push(s),
    });
    return { c, copyStatus, insertStatus, stop };
  }

  it("a copy started while another is pending makes the first end silently", async () => {
    const t = setup();
    const waits: ((e?: unknown) => void)[] = [];
    const k = controller(t, (g) =>
      new Promise<void>((resolve, reject) => waits.push((e) => (e ? reject(e) : resolve()))).then(() =>
        t.svc.copyFiles(["/x"], g as never),
      ),
    );
    const first = k.c.copy();
    const second = k.c.copy();
    waits[0]();
    waits[1]();
    await first;
    await second;
    expect(t.messages).toEqual([]);
    expect(t.copies()).toEqual([["/x"]]);
    expect(k.copyStatus).toEqual(["copying", "copying", "done"]);
    await vi.advanceTimersByTimeAsync(1500);
    expect(k.copyStatus.at(-1)).toBe("idle");
  });

  it("reports a failed copy with the class text", async () => {
    const t = setup();
    const k = controller(t, async () => {
      throw { code: "decode_failed", message: "bad" };
    });
    await k.c.copy();
    expect(t.messages).toEqual([["Sonvex can't export this file's audio format - nothing was copied", false]]);
    expect(k.copyStatus).toEqual(["copying", "idle"]);
  });

  it.each([
    ["NO_DAW", "No open DAW found. Open Audacity or Qtractor and try again, or drag the region into your DAW."],
    ["DRAG_ONLY: Ardour", "Ardour doesn't take sounds from Insert - drag the region into Ardour."],
    ["insert failed: timeout", "Couldn't insert into the DAW. The sound is on your clipboard — paste it manually."],
  ])("an insert failing with %s shows its text", async (hostError, text) => {
    const t = setup({ host: { insert_to_daw: () => { throw hostError; } } });
    const k = controller(t, async () => {});
    await k.c.insert();
    expect(k.stop).toHaveBeenCalled();
    expect(t.messages).toEqual([[text, false]]);
    expect(k.insertStatus).toEqual(["inserting", "idle"]);
  });

  it.each([
    [{ daw: "Audacity", placeByClick: false }, "Sent to Audacity"],
    [{ daw: "Qtractor", placeByClick: true }, "Sent to Qtractor - click where the clip should go"],
    ["Reaper", "Sent to Reaper"], // a host that answers the bare name
  ])("a successful insert into %j says %s", async (answer, text) => {
    const t = setup({ host: { insert_to_daw: () => answer } });
    const k = controller(t, async () => {});
    await k.c.insert();
    expect(t.messages).toEqual([[text, true]]);
    expect(k.insertStatus).toEqual(["inserting", "done"]);
  });
});

describe("row copy button", () => {
  it("copies the row with the stored settings and returns to idle", async () => {
    const t = setup({ storage: { "sonvex-pitch-shift": "3" } });
    const status: string[] = [];
    const slot = { current: null as number | null };
    const p = t.svc.copyRowButton(row(4, 1.2345), (s) => status.push(s), slot);
    await flush();
    expect(t.pendingRenders[0].args).toMatchObject({ fileId: 4, endMs: 1235, pitchSemitones: 3, rate: 1 });
    t.pendingRenders[0].resolve("/r/4.wav");
    await p;
    expect(t.copies()).toEqual([["/r/4.wav"]]);
    await vi.advanceTimersByTimeAsync(1500);
    expect(status).toEqual(["copying", "done", "idle"]);
  });
});

describe("drag", () => {
  it("falls back to the plug-in's drag and completes with its outcome", async () => {
    const t = setup();
    const p = t.svc.dragOut(["/r/1.wav"], "/res/icons/32x32.png", t.svc.newGesture());
    await flush();
    expect(t.dragEvents).toHaveLength(1);
    t.dragEvents[0]({ result: "Dropped" });
    expect(await p).toEqual({ result: "Dropped" });
  });

  it("keeps an ended session for 2000 ms and matches drops by normalised path", () => {
    const t = setup();
    vi.setSystemTime(10_000);
    t.svc.beginDragSession([row(1)]);
    t.svc.addDragPaths(["C:\\Cache\\R1.WAV"]);
    expect(t.svc.draggedRow()?.id).toBe(1);
    const activity = vi.fn();
    t.svc.onDragActivity(activity);
    t.svc.setDragActive(false);
    expect(activity).toHaveBeenCalledWith(false);
    expect(t.svc.draggedRow()).toBeNull();
    expect(t.svc.takeDraggedRows(["/l/sounds/F1.wav", "/elsewhere.wav"])).toBeNull();
    expect(t.svc.takeDraggedRows(["c:/cache/r1.wav"])?.map((r) => r.id)).toEqual([1]);
    expect(t.svc.takeDraggedRows(["c:/cache/r1.wav"])).toBeNull();

    t.svc.beginDragSession([row(2)]);
    t.svc.setDragActive(false);
    vi.advanceTimersByTime(2000);
    expect(t.svc.takeDraggedRows(["/L/Sounds/f2.wav"])).toBeNull();
  });
});

describe("copy of selected text and failure posts", () => {
  it("takes a gesture on copy or cut only while text is selected", () => {
    const t = setup();
    const target = new EventTarget();
    let selected = false;
    const remove = t.svc.watchCopyCut(target, () => selected);
    target.dispatchEvent(new Event("copy"));
    expect(t.svc.currentGestureToken()).toBe(0);
    selected = true;
    target.dispatchEvent(new Event("cut"));
    expect(t.svc.currentGestureToken()).toBe(1);
    remove();
    target.dispatchEvent(new Event("copy"));
    expect(t.svc.currentGestureToken()).toBe(1);
  });

  it("a posted failure silences messages of older gestures", () => {
    const t = setup();
    const old = t.svc.newGesture();
    t.svc.postFailure("The selection changed - drag cancelled");
    t.svc.postTransferMessage(old.token, "late success", true);
    expect(t.messages).toEqual([["The selection changed - drag cancelled", false]]);
  });
});
