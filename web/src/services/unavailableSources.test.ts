import { describe, expect, it, vi } from "vitest";
import type { ReadabilityVerdict } from "../lib/sidecarTypes";
import { PROBE_BATCH, probeCandidates, UnavailableSources, type UnavailableEntry } from "./unavailableSources";

function sources(verdict: (id: number) => ReadabilityVerdict | Promise<ReadabilityVerdict> = () => "unknown") {
  let now = 100_000;
  const probe = vi.fn(async (id: number) => verdict(id));
  const s = new UnavailableSources({ probe, now: () => now });
  return { s, probe, advance: (ms: number) => (now += ms) };
}

describe("probe candidates", () => {
  const entry = (root: string | null): UnavailableEntry => ({ root, generation: 1, reason: "unreachable" });

  it("skip files of offline libraries (roots compared without trailing separators)", () => {
    const entries = new Map([
      [1, entry("/mnt/drive")],
      [2, entry(null)],
      [3, entry("/home/sfx")],
    ]);
    expect(probeCandidates(entries, new Map(), ["/mnt/drive/"])).toEqual([2, 3]);
  });

  it("take the files probed longest ago first, then the map's order", () => {
    const entries = new Map([1, 2, 3, 4].map((id) => [id, entry(null)]));
    expect(probeCandidates(entries, new Map([[1, 2], [2, 1]]), [], 3)).toEqual([3, 4, 2]);
  });
});

describe("re-probing unavailable sources", () => {
  it("40 files: a batch of 32, nothing within 8 s, then the 8 not yet probed first", async () => {
    const { s, probe, advance } = sources();
    for (let id = 1; id <= 40; id++) s.markUnavailable(id, null);
    await s.reprobe([]);
    expect(probe.mock.calls.map((c) => c[0])).toEqual(Array.from({ length: PROBE_BATCH }, (_, i) => i + 1));
    probe.mockClear();
    advance(7999);
    await s.reprobe([]);
    expect(probe).not.toHaveBeenCalled();
    advance(1);
    await s.reprobe([]);
    expect(probe.mock.calls.map((c) => c[0]).slice(0, 8)).toEqual([33, 34, 35, 36, 37, 38, 39, 40]);
  });

  it("a readable file leaves the map; a missing one changes its reason; another answer leaves it", async () => {
    const verdicts: Record<number, ReadabilityVerdict> = { 1: "readable", 2: "missing", 3: "unknown" };
    const { s } = sources((id) => verdicts[id]);
    s.markUnavailable(1, null);
    s.markUnavailable(2, null, "unreachable");
    s.markUnavailable(3, null, "missing");
    await s.reprobe([]);
    expect([...s.getSnapshot()]).toEqual([
      [2, "missing"],
      [3, "missing"],
    ]);
  });

  it("a file marked again while its probe runs keeps the newer mark", async () => {
    let answer: (v: ReadabilityVerdict) => void = () => {};
    const { s } = sources(() => new Promise((r) => (answer = r)));
    s.markUnavailable(5, null);
    const batch = s.reprobe([]);
    s.markUnavailable(5, null, "missing");
    answer("readable");
    await batch;
    expect(s.getSnapshot().get(5)).toBe("missing");
  });

  it("one batch at a time, none for an empty map or only offline files", async () => {
    let answer: (v: ReadabilityVerdict) => void = () => {};
    const { s, probe, advance } = sources(() => new Promise((r) => (answer = r)));
    await s.reprobe([]);
    expect(probe).not.toHaveBeenCalled();
    s.markUnavailable(1, "/offline");
    await s.reprobe(["/offline"]);
    expect(probe).not.toHaveBeenCalled();
    s.markUnavailable(2, null);
    const first = s.reprobe(["/offline"]);
    advance(10_000);
    await s.reprobe(["/offline"]);
    expect(probe).toHaveBeenCalledTimes(1);
    answer("readable");
    await first;
  });

  it("the preview panel's reports mark and clear a file", () => {
    const { s } = sources();
    s.markUnavailable(9, "/lib", "missing");
    expect(s.getSnapshot().get(9)).toBe("missing");
    s.markAvailable(9);
    expect(s.getSnapshot().size).toBe(0);
  });
});
