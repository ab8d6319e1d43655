import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LibraryService, RemovalNotice, removalNoticeText, removalTail, type LibraryClient, type LibraryStatus } from "./libraryService";
import type { Readiness } from "../lib/sidecarTypes";

const ok = <T>(data: T) => ({ success: true, data });

function fakeClient() {
  const health: Readiness[] = [];
  let status: LibraryStatus = { is_ingesting: false, file_count: 0 };
  let statusFails = false;
  const client = {
    checkReadiness: vi.fn(async () => health.shift() ?? { reachable: true, modelReady: true }),
    libraryStatus: vi.fn(async () => {
      if (statusFails) throw new TypeError("down");
      return ok(status);
    }),
    getLibrarySetup: vi.fn(async () => ok({ paths: ["/L"], source_paths: { "/L": "/home/me/L" } })),
    setLibrarySetup: vi.fn(async (paths: string[]) => ok({ paths, source_paths: {} })),
    removeLibrary: vi.fn(async () => ok({ paths: [], removed_files: 3 })),
    rescanLibrary: vi.fn(async () => ok(null)),
    stopIndexing: vi.fn(async () => ok(null)),
  };
  return {
    client: client as typeof client & LibraryClient,
    health,
    setStatus: (s: LibraryStatus) => (status = s),
    failStatus: (f: boolean) => (statusFails = f),
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("reaching the service", () => {
  it("probes every second until reachable, then until the model is ready", async () => {
    const f = fakeClient();
    const down = { reachable: false, modelReady: false };
    const loading = { reachable: true, modelReady: false };
    // Probe, probe, probe (reachable), the first refresh's own probe, then the next probe.
    f.health.push(down, down, loading, loading, { reachable: true, modelReady: true });
    const svc = new LibraryService({ client: f.client });
    svc.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(svc.getSnapshot().sidecarReady).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(f.client.checkReadiness).toHaveBeenCalledTimes(2);
    expect(svc.getSnapshot().sidecarReady).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    // Reachable: a full refresh ran, which probes health once more itself.
    expect(svc.getSnapshot()).toMatchObject({ sidecarReady: true, statusSettled: true, paths: ["/L"], modelReady: false });
    expect(svc.getSnapshot().pathDisplay.sourcePaths).toEqual({ "/L": "/home/me/L" });
    expect(f.client.libraryStatus).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(svc.getSnapshot().modelReady).toBe(true);
    const calls = f.client.checkReadiness.mock.calls.length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(f.client.checkReadiness).toHaveBeenCalledTimes(calls);
    svc.dispose();
  });

  it("settles the status after the first request once reachable, even when it fails", async () => {
    const f = fakeClient();
    f.failStatus(true);
    const svc = new LibraryService({ client: f.client });
    svc.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(svc.getSnapshot()).toMatchObject({ sidecarReady: true, statusSettled: true, status: null, paths: [] });
    svc.dispose();
  });
});

describe("status polling", () => {
  it("reads the status every 2 s while indexing and every 10 s otherwise", async () => {
    const f = fakeClient();
    const svc = new LibraryService({ client: f.client });
    svc.start();
    await vi.advanceTimersByTimeAsync(0);
    const n0 = f.client.libraryStatus.mock.calls.length;
    await vi.advanceTimersByTimeAsync(9999);
    expect(f.client.libraryStatus).toHaveBeenCalledTimes(n0);
    f.setStatus({ is_ingesting: true, file_count: 0 });
    await vi.advanceTimersByTimeAsync(1);
    expect(f.client.libraryStatus).toHaveBeenCalledTimes(n0 + 1);
    await vi.advanceTimersByTimeAsync(2000);
    await vi.advanceTimersByTimeAsync(2000);
    expect(f.client.libraryStatus).toHaveBeenCalledTimes(n0 + 3);
    f.setStatus({ is_ingesting: false, file_count: 9 });
    await vi.advanceTimersByTimeAsync(2000);
    const n1 = f.client.libraryStatus.mock.calls.length;
    await vi.advanceTimersByTimeAsync(9999);
    expect(f.client.libraryStatus).toHaveBeenCalledTimes(n1);
    await vi.advanceTimersByTimeAsync(1);
    expect(f.client.libraryStatus).toHaveBeenCalledTimes(n1 + 1);
    svc.dispose();
  });
});

describe("operations", () => {
  it.each([
    ["setupLibrary", (s: LibraryService) => s.setupLibrary(["/A"]), "setLibrarySetup", "Failed to set up library"],
    ["addLibrary", (s: LibraryService) => s.addLibrary("/B"), "setLibrarySetup", "Failed to add library"],
    ["removeLibrary", (s: LibraryService) => s.removeLibrary("/L"), "removeLibrary", "Failed to remove library"],
  ] as const)("%s fails with the service's text or its own", async (_name, op, method, fallback) => {
    const f = fakeClient();
    const svc = new LibraryService({ client: f.client });
    f.client[method].mockResolvedValueOnce({ success: false, error: "disk_full" } as never);
    await expect(op(svc)).rejects.toThrow("disk_full");
    f.client[method].mockResolvedValueOnce({ success: false } as never);
    await expect(op(svc)).rejects.toThrow(fallback);
    // The service never answered: the user reads the fixed text, not the network's words.
    f.client[method].mockRejectedValueOnce(new TypeError("Load failed: connection refused"));
    await expect(op(svc)).rejects.toMatchObject({ message: fallback });
    expect(svc.getSnapshot().loading).toBe(false);
  });

  it("adds to the current roots, answers the removed count and shows loading while running", async () => {
    const f = fakeClient();
    const svc = new LibraryService({ client: f.client });
    await svc.refresh();
    const p = svc.addLibrary("/B");
    expect(svc.getSnapshot().loading).toBe(true);
    await p;
    expect(f.client.setLibrarySetup).toHaveBeenCalledWith(["/L", "/B"]);
    expect(svc.getSnapshot().loading).toBe(false);
    await expect(svc.removeLibrary("/L")).resolves.toBe(3);
    f.client.removeLibrary.mockResolvedValueOnce(ok({ paths: [] }) as never);
    await expect(svc.removeLibrary("/L")).resolves.toBe(0);
    await svc.rescan(true);
    expect(f.client.rescanLibrary).toHaveBeenLastCalledWith({ force: true });
  });

  it("adding beside an offline library sends every configured library and shows the refusal as worded", async () => {
    const f = fakeClient();
    f.client.getLibrarySetup.mockResolvedValue(ok({ paths: ["/L", "/mnt/B"], source_paths: { "/L": "/L" } }));
    f.setStatus({ is_ingesting: false, file_count: 9, offline_roots: ["/mnt/B"] });
    const svc = new LibraryService({ client: f.client });
    await svc.refresh();
    // The offline library keeps its place in the complete list the service is sent.
    await svc.addLibrary("/C");
    expect(f.client.setLibrarySetup).toHaveBeenLastCalledWith(["/L", "/mnt/B", "/C"]);
    // A refusal names the folder being added, and the user reads it as the service words it.
    f.client.setLibrarySetup.mockResolvedValueOnce({
      success: false,
      error: "library_not_found: There is no folder at /D.",
    } as never);
    await expect(svc.addLibrary("/D")).rejects.toThrow(/^There is no folder at \/D\.$/);
    expect(f.client.setLibrarySetup).toHaveBeenLastCalledWith(["/L", "/mnt/B", "/D"]);
  });

  it("adding reads the configured libraries afresh, so a failed or old read never drops one", async () => {
    const f = fakeClient();
    const svc = new LibraryService({ client: f.client });
    // The page's own read failed: it knows no library yet.
    f.client.getLibrarySetup.mockRejectedValueOnce(new TypeError("down"));
    await svc.refresh();
    expect(svc.getSnapshot().paths).toEqual([]);
    await svc.addLibrary("/B");
    expect(f.client.setLibrarySetup).toHaveBeenLastCalledWith(["/L", "/B"]);
    // A library added since the page last read the list stays too, and a folder already listed is sent once.
    f.client.getLibrarySetup.mockResolvedValueOnce(ok({ paths: ["/L", "/B", "/M"], source_paths: { "/L": "/L" } }));
    await svc.setupLibrary(["/B", "/N"]);
    expect(f.client.setLibrarySetup).toHaveBeenLastCalledWith(["/L", "/B", "/M", "/N"]);
    // Without the current list nothing is sent.
    f.client.setLibrarySetup.mockClear();
    f.client.getLibrarySetup.mockRejectedValueOnce(new TypeError("down"));
    await expect(svc.addLibrary("/C")).rejects.toMatchObject({ message: "Failed to add library" });
    f.client.getLibrarySetup.mockResolvedValueOnce({ success: false, error: "busy" } as never);
    await expect(svc.addLibrary("/C")).rejects.toThrow("busy");
    expect(f.client.setLibrarySetup).not.toHaveBeenCalled();
    expect(svc.getSnapshot().loading).toBe(false);
  });

  it("a refused re-scan throws the service's error; a stop answers its error text, or null", async () => {
    const f = fakeClient();
    const svc = new LibraryService({ client: f.client });
    f.client.rescanLibrary.mockResolvedValueOnce({ success: false, error: "ingest_running" } as never);
    await expect(svc.rescan(false, ["/L"])).rejects.toThrow("ingest_running");
    expect(svc.getSnapshot().loading).toBe(false);
    await expect(svc.stopIngest()).resolves.toBeNull();
    f.client.stopIndexing.mockResolvedValueOnce({ success: false } as never);
    await expect(svc.stopIngest()).resolves.toBe("Failed to stop indexing");
    f.client.stopIndexing.mockRejectedValueOnce(new Error("Could not reach search server"));
    await expect(svc.stopIngest()).resolves.toBe("Could not reach search server");
  });
});

describe("removal notice", () => {
  it.each([
    [0, "- it had no indexed files."],
    [1, "- 1 file left the index."],
    [1.9, "- 1 file left the index."],
    [-4, "- it had no indexed files."],
    [12345, "- 12,345 files left the index."],
  ])("%d removed files: %s", (n, tail) => {
    expect(removalTail(n, "en-US")).toBe(tail);
  });

  it("shows removing, then the count for 6 s, and starts the follow-up", async () => {
    const events: unknown[] = [];
    const notice = new RemovalNotice({ recordEvent: (...a) => events.push(a), locale: "en-US" });
    let finish!: (n: number) => void;
    const follow = vi.fn(async () => {
      throw new Error("status gone");
    });
    const run = notice.run("Foley", () => new Promise<number>((r) => (finish = r)), follow);
    expect(notice.getSnapshot()).toEqual({ phase: "removing", parts: { lead: "Removing", name: '"Foley"', tail: null } });
    finish(1);
    await run;
    await vi.advanceTimersByTimeAsync(0);
    expect(removalNoticeText(notice.getSnapshot()!)).toBe('Removed "Foley" - 1 file left the index.');
    expect(follow).toHaveBeenCalledTimes(1);
    expect(events).toEqual([["library.post_remove_refresh_failed", "WARN", { error: "status gone" }]]);
    await vi.advanceTimersByTimeAsync(5999);
    expect(notice.getSnapshot()).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(notice.getSnapshot()).toBeNull();
  });

  it("clears the notice and hands the failure on when the removal fails", async () => {
    const notice = new RemovalNotice();
    const follow = vi.fn(async () => undefined);
    await expect(notice.run("X", async () => Promise.reject(new Error("refused")), follow)).rejects.toThrow("refused");
    expect(notice.getSnapshot()).toBeNull();
    expect(follow).not.toHaveBeenCalled();
  });
});
