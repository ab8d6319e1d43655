import { describe, expect, it, vi } from "vitest";
import { createRegionExporter, type RenderRequest } from "./regionExporter";
import { RegionExportError } from "../lib/regionExportNames";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function setup(render: (args: Record<string, unknown>) => unknown) {
  const onDisk = new Set<string>();
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    if (cmd === "render_region_wav_native") {
      const out = await render(args);
      if (typeof out === "string") onDisk.add(out);
      return out;
    }
    if (cmd === "missing_source_paths") return (args.paths as string[]).filter((p) => !onDisk.has(p));
    throw new Error("unexpected " + cmd);
  });
  const records: [string, string, unknown][] = [];
  const exporter = createRegionExporter({
    invoke: invoke as never,
    recordEvent: (e, l, f) => records.push([e, l, f]),
    log: () => {},
  });
  const renders = () => calls.filter((c) => c.cmd === "render_region_wav_native");
  return { exporter, onDisk, calls, renders, records };
}

const req = (fileId: number, overrides: Partial<RenderRequest> = {}): RenderRequest => ({
  fileId,
  startMs: 0,
  endMs: 1000,
  rate: 1.5,
  preservePitch: true,
  pitch: 0,
  sourcePath: `/L/f${fileId}.wav`,
  ...overrides,
});

describe("render cache", () => {
  it("sends one render for two requests of the same key at once", async () => {
    const d = deferred<string>();
    const t = setup(() => d.promise);
    const a = t.exporter.getRegionRender(req(1));
    const b = t.exporter.getRegionRender(req(1));
    d.resolve("/cache/regions/f1.wav");
    expect(await a).toBe("/cache/regions/f1.wav");
    expect(await b).toBe("/cache/regions/f1.wav");
    expect(t.renders()).toHaveLength(1);
    expect(t.renders()[0].args).toMatchObject({ fileId: 1, startMs: 0, endMs: 1000, rate: 1.5, preservePitch: true, pitchSemitones: 0, key: "1|0|1000|1.5|1|0" });
    expect(t.renders()[0].args.name).toMatch(/^f1_0-1000_r1\.5_[0-9a-f]{8}\.wav$/);
  });

  it("answers a cached render after checking it exists, and renders again when it is gone", async () => {
    let n = 0;
    const t = setup(() => `/r/${++n}.wav`);
    expect(await t.exporter.getRegionRender(req(1))).toBe("/r/1.wav");
    expect(await t.exporter.getRegionRender(req(1))).toBe("/r/1.wav");
    expect(t.renders()).toHaveLength(1);
    t.onDisk.delete("/r/1.wav");
    expect(await t.exporter.getRegionRender(req(1))).toBe("/r/2.wav");
    expect(t.renders()).toHaveLength(2);
  });

  it("drops the least recently used of 25 renderings", async () => {
    const t = setup((args) => `/r/${args.fileId}.wav`);
    for (let id = 1; id <= 24; id++) await t.exporter.getRegionRender(req(id));
    await t.exporter.getRegionRender(req(1)); // used again: 2 is now the oldest
    await t.exporter.getRegionRender(req(25));
    const keys = t.exporter.cachedKeys();
    expect(keys).toHaveLength(24);
    expect(keys).not.toContain("2|0|1000|1.5|1|0");
    expect(keys).toContain("1|0|1000|1.5|1|0");
    expect(keys.at(-1)).toBe("25|0|1000|1.5|1|0");
  });

  it("warms only when nothing is cached for the key and nothing renders", async () => {
    const d = deferred<string>();
    const t = setup(() => d.promise);
    t.exporter.warmRegionRender(req(1));
    t.exporter.warmRegionRender(req(2));
    expect(t.renders()).toHaveLength(1);
    d.resolve("/r/1.wav");
    await vi.waitFor(() => expect(t.exporter.cachedKeys()).toHaveLength(1));
    t.exporter.warmRegionRender(req(1));
    await Promise.resolve();
    expect(t.renders()).toHaveLength(1);
  });
});

describe("host refusal", () => {
  it("after 'unsupported' later exports fail at once without asking", async () => {
    const t = setup(() => {
      throw { code: "unsupported", message: "no engine" };
    });
    const first = await t.exporter.getRegionRender(req(1)).catch((e) => e);
    expect(first).toBeInstanceOf(RegionExportError);
    expect(first.code).toBe("unsupported");
    expect(first.message).toBe("the audio engine could not export this region (file 1, 0-1000 ms)");
    const second = await t.exporter.getRegionRender(req(2)).catch((e) => e);
    expect(second.code).toBe("unsupported");
    expect(t.renders()).toHaveLength(1);
    expect(t.exporter.isNativeRefused()).toBe(true);
  });

  it.each([null, "", 42])("an answer of %j marks the host refused", async (answer) => {
    const t = setup(() => answer);
    await expect(t.exporter.getRegionRender(req(1))).rejects.toMatchObject({ code: "unsupported" });
    expect(t.exporter.isNativeRefused()).toBe(true);
  });

  it("a 404 from the search service fails that export only", async () => {
    let fail = true;
    const t = setup(() => {
      if (fail) throw { code: "stream_fetch_failed", message: "stream fetch failed: 404 Not Found" };
      return "/r/ok.wav";
    });
    const err = await t.exporter.getRegionRender(req(1)).catch((e) => e);
    expect(err).toBeInstanceOf(RegionExportError);
    expect(err.code).toBe("stream_fetch_failed");
    expect(err.message).toBe("native export failed: stream fetch failed: 404 Not Found");
    expect(t.exporter.isNativeRefused()).toBe(false);
    expect(t.records).toEqual([
      ["export.native_failed", "ERROR", { error_class: "NativeExportError", error_code: "stream_fetch_failed" }],
      ["export.failed", "ERROR", { error_class: "RegionExportError" }],
    ]);
    fail = false;
    expect(await t.exporter.getRegionRender(req(1))).toBe("/r/ok.wav");
  });

  it("records an untyped failure with its own class", async () => {
    const t = setup(() => {
      throw new TypeError("socket closed");
    });
    const err = await t.exporter.getRegionRender(req(1)).catch((e) => e);
    expect(err.code).toBeNull();
    expect(t.records[0]).toEqual(["export.native_failed", "ERROR", { error_class: "TypeError", error_code: "untyped" }]);
  });
});

const existsCases: [() => Promise<unknown>, boolean][] = [
    [async () => [], true],
    [async () => ["/p"], false],
    [async () => "nope", false],
    [async () => { throw "down"; }, false],
];

describe("fileExists", () => {
  it.each(existsCases)("case %#", async (answer, expected) => {
    const exporter = createRegionExporter({ invoke: answer as never, log: () => {} });
    expect(await exporter.fileExists("/p")).toBe(expected);
  });
});
