import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { memoryStorage } from "../components/fakeAppServices";
import { createRecoveryCoordinator, type RecoveryShell, type RestoreTargets } from "./recoveryCoordinator";

const NOW = 1_700_000_000_000;
const MIN = 60_000;

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

/** A host that keeps the stored text as the real one does, with its generation guard. */
function fakeShell(opts: { persistDelayMs?: number; persistFails?: boolean; peek?: () => Promise<unknown> } = {}) {
  let file: string | null = null;
  let applied = 0;
  const log: string[] = [];
  const shell: RecoveryShell = {
    persist: (payload, gen) =>
      new Promise((resolve, reject) => {
        const run = () => {
          log.push(`persist ${gen}`);
          if (opts.persistFails) return reject("disk full");
          if (gen < applied) return resolve(false);
          applied = gen;
          file = payload;
          resolve(true);
        };
        if (opts.persistDelayMs) setTimeout(run, opts.persistDelayMs);
        else run();
      }),
    peek: opts.peek ?? (() => Promise.resolve(file)),
    clear: (gen) => {
      log.push(`clear ${gen}`);
      if (gen < applied) return Promise.resolve(false);
      applied = gen;
      const had = file !== null;
      file = null;
      return Promise.resolve(had);
    },
  };
  return { shell, log, file: () => file, store: (text: string | null) => (file = text) };
}

function coordinator(shellOpts: Parameters<typeof fakeShell>[0] = {}) {
  const fake = fakeShell(shellOpts);
  const recordEvent = vi.fn();
  const rc = createRecoveryCoordinator({ shell: fake.shell, recordEvent });
  return { ...fake, rc, recordEvent };
}

describe("restart with recovery", () => {
  it("a complete save is stored and the program relaunched", async () => {
    const { rc, file } = coordinator();
    rc.registerRecoverySection("search", () => ({ viewMode: "text", query: "rain" }));
    rc.registerRecoverySection("app", () => ({ selectedFile: null }));
    const order: string[] = [];
    const relaunch = vi.fn(() => (order.push("relaunch"), Promise.resolve(null)));
    const beforeRelaunch = vi.fn(() => void order.push("told"));
    const out = await rc.restartWithRecovery({ reason: "restart-sonvex.engine_gone", told: false, relaunch, beforeRelaunch });
    expect(out).toMatchObject({ restarted: true, verdict: null, onDisk: true });
    expect(relaunch).toHaveBeenCalledTimes(1);
    // The caller records the restart while the window is still there.
    expect(order).toEqual(["told", "relaunch"]);
    expect(beforeRelaunch).toHaveBeenCalledWith(out);
    expect(JSON.parse(file()!)).toEqual({
      ts: NOW,
      reason: "restart-sonvex.engine_gone",
      sections: { search: { viewMode: "text", query: "rain" }, app: { selectedFile: null } },
    });
  });

  it("a host that answers after 500 ms leaves no file and the restart waits for the user", async () => {
    const { rc, file, log } = coordinator({ persistDelayMs: 500 });
    rc.registerRecoverySection("search", () => ({ query: "rain" }));
    const relaunch = vi.fn(() => Promise.resolve(null));
    const pending = rc.restartWithRecovery({ reason: "restart-sonvex.engine_gone", told: false, relaunch });
    await vi.advanceTimersByTimeAsync(400);
    const out = await pending;
    expect(out).toMatchObject({ restarted: false, verdict: { lost: null }, onDisk: false });
    expect(relaunch).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(200);
    await flush();
    expect(file()).toBeNull();
    // The late write is taken back with its own generation.
    expect(log).toEqual([`clear ${NOW}`, `persist ${NOW}`, `clear ${NOW}`]);
  });

  it("a partial save does not restart at first, then restarts when the user was told", async () => {
    const { rc, file } = coordinator();
    rc.registerRecoverySection("search", () => ({ query: "rain" }));
    rc.registerRecoverySection("preview", () => {
      throw new Error("no view");
    });
    const relaunch = vi.fn(() => Promise.resolve(null));
    const first = await rc.restartWithRecovery({ reason: "r", told: false, relaunch });
    expect(first).toMatchObject({ restarted: false, verdict: { lost: ["preview"] }, onDisk: false });
    expect(file()).toBeNull();
    const second = await rc.restartWithRecovery({ reason: "r", told: true, relaunch });
    expect(second).toMatchObject({ restarted: true, verdict: { lost: ["preview"] }, onDisk: true });
    expect(relaunch).toHaveBeenCalledTimes(1);
    expect(JSON.parse(file()!).failedSections).toEqual({ preview: "no view" });
  });

  it("a relaunch that fails takes the stored session back", async () => {
    const { rc, file } = coordinator();
    rc.registerRecoverySection("search", () => ({ query: "rain" }));
    const out = await rc.restartWithRecovery({ reason: "r", told: false, relaunch: () => Promise.reject("not inside a bundle") });
    expect(out.restarted).toBe(true);
    await flush();
    expect(file()).toBeNull();
  });

  it("a failing store counts as nothing saved", async () => {
    const { rc } = coordinator({ persistFails: true });
    rc.registerRecoverySection("search", () => ({ query: "rain" }));
    const out = await rc.restartWithRecovery({ reason: "r", told: false, relaunch: vi.fn() });
    expect(out).toMatchObject({ restarted: false, verdict: { lost: null }, onDisk: false });
  });

  it("a later registration replaces an earlier one; an old unregister leaves the new one", () => {
    const { rc } = coordinator();
    const off = rc.registerRecoverySection("preview", () => 1);
    rc.registerRecoverySection("preview", () => 2);
    off();
    expect(rc.sectionNames()).toEqual(["preview"]);
  });
});

describe("start-up check and reap", () => {
  const stored = (ageMs: number) => JSON.stringify({ ts: NOW - ageMs, reason: "r", sections: {} });
  const kept = { "sonvex-rate": "1.5", "sonvex-pitch-shift": "3", "sonvex-density": "dense", "sonvex-volume": "0.4" };

  function storageWithRemove() {
    const s = memoryStorage(kept);
    return Object.assign(s, { removeItem: (k: string) => void s.data.delete(k) });
  }

  it.each([
    ["a snapshot 29 minutes old keeps speed, pitch and density", stored(29 * MIN), ["sonvex-density", "sonvex-pitch-shift", "sonvex-rate", "sonvex-volume"]],
    ["a snapshot 31 minutes old does not", stored(31 * MIN), ["sonvex-volume"]],
    ["a text that is not JSON does not", "garbage", ["sonvex-volume"]],
    ["no snapshot does not", null, ["sonvex-volume"]],
  ])("%s", async (_name, text, left) => {
    const { rc, store } = coordinator();
    store(text);
    const storage = storageWithRemove();
    await rc.startupCheck(storage);
    expect([...storage.data.keys()].sort()).toEqual(left);
  });

  it("an answer that takes longer than 2 s counts as no snapshot", async () => {
    const { rc } = coordinator({ peek: () => new Promise(() => {}) });
    const storage = storageWithRemove();
    const done = rc.startupCheck(storage);
    await vi.advanceTimersByTimeAsync(2000);
    await done;
    expect(storage.data.has("sonvex-rate")).toBe(false);
  });

  it.each([
    ["stale", stored(31 * MIN)],
    ["corrupt", "{"],
  ])("a %s snapshot is recorded and removed at mount", async (reason, text) => {
    const { rc, store, file, recordEvent, log } = coordinator();
    store(text);
    await rc.reap();
    expect(recordEvent).toHaveBeenCalledWith("app.recovery_reap", "INFO", { reason });
    expect(file()).toBeNull();
    expect(log).toEqual(["clear 0"]);
    expect(rc.takeKept()).toBeNull();
  });

  it("a usable snapshot is kept for the restore, once", async () => {
    const { rc, store } = coordinator();
    store(stored(MIN));
    await rc.reap();
    expect(rc.kept.getSnapshot()?.ts).toBe(NOW - MIN);
    expect(rc.takeKept()?.ts).toBe(NOW - MIN);
    expect(rc.takeKept()).toBeNull();
  });
});

describe("restore", () => {
  const file = {
    id: 7,
    file_path: "/L/rain.wav",
    relative_path: "rain.wav",
    library_root: "/L",
    duration_seconds: 12,
    sample_rate: 48000,
    channels: 2,
    semantic_score: 0,
    matched_fields: [],
  };
  const preview = { fileId: 7, seek: 2, region: { start: 1, end: 3 }, loopRegion: true, loopFile: false, volume: 0.5 };

  function targets(searchOk = true): RestoreTargets & { calls: string[] } {
    const calls: string[] = [];
    return {
      calls,
      restoreSearch: (_s, dropped) => {
        calls.push("search");
        dropped.push("alpha");
        return searchOk;
      },
      setHeardIds: (ids) => calls.push(`heard ${ids.join(",")}`),
      setMode: (m) => calls.push(`mode ${m}`),
      scrollTo: (top) => calls.push(`scroll ${top}`),
      select: (f, p) => calls.push(`select ${f.id} ${p ? "with preview" : "alone"}`),
      showNotice: (m, ok) => calls.push(`notice ${ok} ${m}`),
    };
  }

  it("puts every section back, removes the stored file and says so", () => {
    const { rc, recordEvent, log } = coordinator();
    const t = targets();
    rc.restore(
      {
        ts: NOW,
        reason: "restart-sonvex.engine_gone",
        sections: { search: {}, app: { selectedFile: file, auditionedIds: [3, 7], mode: "ornit", resultsScrollTop: 2400 }, preview },
      },
      t,
    );
    expect(log).toEqual(["clear 0"]);
    expect(t.calls).toEqual(["search", "heard 3,7", "mode ornit", "scroll 2400", "select 7 with preview", "notice true Your session was restored"]);
    expect(recordEvent).toHaveBeenCalledWith(
      "app.recovery_restore",
      "INFO",
      expect.objectContaining({
        search_applied: true,
        app_section_ok: true,
        auditioned_applied_n: 2,
        scroll_pending: 2400,
        file_ok: true,
        preview_ok: true,
        preview_file_match: true,
        restore_lost: null,
        restore_dropped: "search.alpha",
      }),
    );
  });

  it("a preview of another file keeps the selection and reports the region and playback settings as lost", () => {
    const { rc } = coordinator();
    const t = targets();
    const fields = rc.restore(
      { ts: NOW, reason: "r", sections: { app: { selectedFile: file }, preview: { ...preview, fileId: 8 } } },
      t,
    );
    expect(t.calls).toContain("select 7 alone");
    expect(t.calls.at(-1)).toBe("notice false Your session was restored, but your region and playback settings could not be brought back");
    expect(fields.restore_lost).toBe("preview");
  });

  it("a refused search, a failed app section and a broken row are lost; the rest still comes back", () => {
    const { rc } = coordinator();
    const t = targets(false);
    const fields = rc.restore(
      {
        ts: NOW,
        reason: "r",
        sections: { search: { bad: true }, app: { selectedFile: { id: "x" }, auditionedIds: [5] } },
        failedSections: { preview: "no view" },
      },
      t,
    );
    expect(t.calls).toContain("heard 5");
    expect(fields).toMatchObject({ search_applied: false, file_ok: false, restore_lost: "search,app,preview" });
    expect(t.calls.at(-1)).toBe(
      "notice false Your session was restored, but your search, your selection and your region and playback settings could not be brought back",
    );
  });

  it("an app section that is not an object leaves its steps out of the record", () => {
    const { rc } = coordinator();
    const fields = rc.restore({ ts: NOW, reason: "r", sections: { app: 5 } }, targets());
    expect(fields.app_section_ok).toBe(false);
    expect(fields).not.toHaveProperty("file_ok");
    expect(fields).not.toHaveProperty("auditioned_applied_n");
  });
});
