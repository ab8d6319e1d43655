import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  MODELS_UNAVAILABLE_TEXT,
  SearchController,
  UNREACHABLE_TEXT,
  modeFromAlpha,
  readAlpha,
  readResultLimit,
  type SearchClient,
} from "./searchController";
import { SidecarUnreachableError, createSidecarClient } from "./sidecarClient";
import { favoritesFromReply } from "../lib/scopeHelpers";
import { INDEX_DAMAGED_TEXT } from "../lib/serviceErrors";
import type { KeyValueStorage } from "../lib/hostTypes";
import type { ResultRow } from "../lib/sidecarTypes";

type Kind = "text" | "textIds" | "audio" | "audioIds" | "audioPath" | "audioPathIds" | "browse";

interface Pending {
  kind: Kind;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  p: any;
  target?: unknown;
  resolve(v: unknown): void;
  reject(e: unknown): void;
}

const row = (id: number, root = "/L"): ResultRow => ({
  id,
  file_path: `${root}/${id}.wav`,
  relative_path: `${id}.wav`,
  library_root: root,
  duration_seconds: 1,
  sample_rate: 48000,
  channels: 2,
  semantic_score: 0.5,
  matched_fields: [],
});
const rows = (from: number, count: number) => Array.from({ length: count }, (_, i) => row(from + i));
const ok = (data: unknown) => ({ success: true, data });

function memoryStorage(init: Record<string, string> = {}): KeyValueStorage & { map: Map<string, string> } {
  const map = new Map(Object.entries(init));
  return { map, getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v) };
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

function harness(storage: KeyValueStorage | null = memoryStorage()) {
  const calls: Pending[] = [];
  const push = (kind: Kind, p: unknown, target?: unknown) =>
    new Promise((resolve, reject) => calls.push({ kind, p, target, resolve, reject }));
  const client = {
    searchText: (p: unknown) => push("text", p),
    searchTextIds: (p: unknown) => push("textIds", p),
    searchAudio: (f: unknown, p: unknown) => push("audio", p, f),
    searchAudioIds: (f: unknown, p: unknown) => push("audioIds", p, f),
    searchAudioPath: (path: unknown, p: unknown) => push("audioPath", p, path),
    searchAudioPathIds: (path: unknown, p: unknown) => push("audioPathIds", p, path),
    browse: (p: unknown) => push("browse", p),
  } as unknown as SearchClient;
  const c = new SearchController({ client, storage, random: () => 0.123456789 });
  const s = () => c.getSnapshot();
  const last = () => calls[calls.length - 1];
  async function answer(call: Pending, value: unknown) {
    call.resolve(value);
    await flush();
  }
  /** Starts the controller and answers the first browse. */
  async function started(total = 250) {
    c.start();
    await answer(last(), ok({ files: rows(1, Math.min(100, total)), total }));
  }
  /** Types a query and answers its search with `count` rows. */
  async function searched(query: string, count = 50) {
    c.setQuery(query);
    await vi.advanceTimersByTimeAsync(0);
    const call = last();
    expect(call.kind).toBe("text");
    await answer(call, ok(rows(1000, count)));
    return call;
  }
  return { c, s, calls, last, answer, started, searched };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("stored preferences and mode", () => {
  it.each([
    ["200", 200],
    ["500", 500],
    ["75", 50],
    ["", 50],
    [null, 50],
  ])("result limit %j reads as %d", (text, limit) => {
    expect(readResultLimit(memoryStorage(text === null ? {} : { "sonvex-search-limit": text }))).toBe(limit);
  });

  it.each([
    ["0", 0],
    ["1", 1],
    ["0.25", 0.25],
    ["", 0.6],
    ["1.5", 0.6],
    ["abc", 0.6],
  ])("blend %j reads as %d", (text, alpha) => {
    expect(readAlpha(memoryStorage({ "sonvex-search-alpha": text }))).toBe(alpha);
  });

  it("gives the defaults when storage throws", () => {
    const broken: KeyValueStorage = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    };
    const { c, s } = harness(broken);
    expect(s().resultLimit).toBe(50);
    expect(s().alpha).toBe(0.6);
    expect(() => c.setResultLimit(100)).not.toThrow();
  });

  it.each([
    [0, "metadata"],
    [1, "semantic"],
    [0.6, "hybrid"],
    [0.001, "hybrid"],
  ])("blend %d searches in mode %s", (alpha, mode) => {
    expect(modeFromAlpha(alpha)).toBe(mode);
  });
});

describe("browse", () => {
  it("lists the first page at start with score 0 and pages on with loadMore", async () => {
    const { c, s, calls, last, answer, started } = harness();
    await started(250);
    expect(calls[0].p).toMatchObject({ limit: 100, offset: 0, scope: null, shuffle: false });
    expect(s()).toMatchObject({ viewMode: "browse", browseTotal: 250, hasMore: true, loading: false, resultsGeneration: 1 });
    expect(s().results[0].score).toBe(0);
    c.loadMore();
    expect(last().p.offset).toBe(100);
    await answer(last(), ok({ files: rows(101, 100), total: 250 }));
    c.loadMore();
    expect(last().p.offset).toBe(200);
    await answer(last(), ok({ files: rows(201, 50), total: 250 }));
    expect(s().results).toHaveLength(250);
    expect(s().hasMore).toBe(false);
    expect(s().resultsGeneration).toBe(1);
    const before = calls.length;
    c.loadMore();
    expect(calls).toHaveLength(before);
  });

  it("keeps the rows when a browse fails, says why and clears loading", async () => {
    const { c, s, last, started } = harness();
    await started(100);
    c.refetchCurrentView();
    expect(s().loading).toBe(true);
    last().reject(new TypeError("down"));
    await flush();
    expect(s()).toMatchObject({ loading: false, error: "down" });
    expect(s().results).toHaveLength(100);
  });

  it("does not count a background refresh as a new generation", async () => {
    const { c, s, last, answer, started } = harness();
    await started(100);
    c.refreshBrowseInBackground();
    await answer(last(), ok({ files: rows(1, 100), total: 120 }));
    expect(s()).toMatchObject({ resultsGeneration: 1, browseTotal: 120 });
  });
});

describe("text search timing and stale replies", () => {
  it("sends a changed query on the next timer turn and other changes after 300 ms", async () => {
    const { c, s, calls, last, answer, started } = harness();
    await started();
    c.setQuery("door");
    expect(calls).toHaveLength(1);
    expect(s().loading).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(last().p).toMatchObject({ query: "door", topK: 50, mode: "hybrid", alpha: 0.6 });
    expect(s().loading).toBe(true);
    await answer(last(), ok(rows(1, 50)));
    for (const change of [() => c.setAlpha(0), () => c.setResultLimit(100)]) {
      const n = calls.length;
      change();
      await vi.advanceTimersByTimeAsync(299);
      expect(calls).toHaveLength(n);
      await vi.advanceTimersByTimeAsync(1);
      expect(calls).toHaveLength(n + 1);
      await answer(last(), ok(rows(1, 50)));
    }
    expect(calls[calls.length - 2].p).toMatchObject({ mode: "metadata", alpha: 0 });
    expect(last().p).toMatchObject({ topK: 100, alpha: 0 });
  });

  it("drops a slow reply to an older query", async () => {
    const { c, s, calls, answer, started } = harness();
    await started();
    c.setQuery("glass");
    await vi.advanceTimersByTimeAsync(0);
    const older = calls[calls.length - 1];
    c.setQuery("glass break");
    await vi.advanceTimersByTimeAsync(0);
    const newer = calls[calls.length - 1];
    await answer(newer, ok([row(7)]));
    await answer(older, ok([row(1), row(2)]));
    expect(s().results.map((r) => r.id)).toEqual([7]);
    expect(s().loading).toBe(false);
  });

  it.each([
    ["after", true],
    ["before", false],
  ])("a browse reply landing %s a newer search's reply changes nothing", async (_when, searchFirst) => {
    const { c, s, calls, answer } = harness();
    c.start();
    const browse = calls[0];
    expect(browse.kind).toBe("browse");
    c.setQuery("door");
    await vi.advanceTimersByTimeAsync(0);
    const search = calls[calls.length - 1];
    expect(search.kind).toBe("text");
    const browseRows = ok({ files: rows(1, 100), total: 250 });
    if (searchFirst) {
      await answer(search, ok([row(7), row(8)]));
      await answer(browse, browseRows);
    } else {
      await answer(browse, browseRows);
      await answer(search, ok([row(7), row(8)]));
    }
    expect(s().results.map((r) => r.id)).toEqual([7, 8]);
    expect(s()).toMatchObject({ viewMode: "text", isSearching: true, loading: false, browseTotal: 0 });
  });

  it.each([
    ["an unreachable service", () => Promise.reject(new SidecarUnreachableError(new TypeError("x"))), UNREACHABLE_TEXT],
    ["an error object", () => Promise.reject(new Error("bad things")), "bad things"],
    ["a thrown text", () => Promise.reject("host said no"), "host said no"],
    ["an error reply", () => Promise.resolve({ success: false, error: "index busy" }), "index busy"],
    ["an error reply without text", () => Promise.resolve({ success: false }), "Search failed"],
  ])("words %s and clears the rows", async (_name, outcome, text) => {
    const { c, s, last, started } = harness();
    await started();
    c.setQuery("x");
    await vi.advanceTimersByTimeAsync(0);
    outcome().then(last().resolve, last().reject);
    await flush();
    expect(s()).toMatchObject({ error: text, loading: false, results: [] });
  });

  it("keeps loading through a model_loading wait and asks again about 1.8 s later", async () => {
    const { c, s, calls, last, answer, started } = harness();
    await started();
    c.setQuery("rain");
    await vi.advanceTimersByTimeAsync(0);
    const n = calls.length;
    await answer(last(), { success: false, error: "model_loading" });
    expect(s()).toMatchObject({ loading: true, error: null });
    await vi.advanceTimersByTimeAsync(1799);
    expect(calls).toHaveLength(n);
    expect(s().loading).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(n + 1);
    expect(last().p.query).toBe("rain");
    await answer(last(), ok(rows(1, 3)));
    expect(s()).toMatchObject({ loading: false, hasMore: false });
  });

  it("stops a model_loading retry when the search is cleared", async () => {
    const { c, s, calls, last, answer, started } = harness();
    await started();
    c.setQuery("rain");
    await vi.advanceTimersByTimeAsync(0);
    await answer(last(), { success: false, error: "model_loading" });
    c.clearSearch();
    await answer(last(), ok({ files: rows(1, 10), total: 10 }));
    const n = calls.length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toHaveLength(n);
    expect(s()).toMatchObject({ loading: false, viewMode: "browse" });
  });

  it("never waits for models that are missing: a model_loading reply then stops with the error", async () => {
    const { c, s, calls, last, answer, started } = harness();
    await started();
    c.setModelsUnavailable(true);
    c.setQuery("rain");
    await vi.advanceTimersByTimeAsync(0);
    const n = calls.length;
    await answer(last(), { success: false, error: "model_loading" });
    expect(s()).toMatchObject({ loading: false, error: MODELS_UNAVAILABLE_TEXT, results: [] });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(calls).toHaveLength(n);
  });

  it("ends a model_loading wait once the models are known to be missing", async () => {
    const { c, s, calls, last, answer, started } = harness();
    await started();
    c.setQuery("rain");
    await vi.advanceTimersByTimeAsync(0);
    await answer(last(), { success: false, error: "model_loading" });
    expect(s().loading).toBe(true);
    const n = calls.length;
    c.setModelsUnavailable(true);
    expect(s()).toMatchObject({ loading: false, error: MODELS_UNAVAILABLE_TEXT, results: [] });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(calls).toHaveLength(n);
    // A later answer from the models' own word reads the same.
    c.setQuery("thunder");
    await vi.advanceTimersByTimeAsync(0);
    await answer(last(), { success: false, error: "model_unavailable" });
    expect(s()).toMatchObject({ loading: false, error: MODELS_UNAVAILABLE_TEXT });
  });

  it("returns to browse on a blank query without layers", async () => {
    const { c, s, last, answer, started, searched } = harness();
    await started();
    await searched("door");
    c.setQuery("   ");
    expect(last().kind).toBe("browse");
    await answer(last(), ok({ files: rows(1, 5), total: 5 }));
    expect(s()).toMatchObject({ viewMode: "browse", isSearching: false, query: "" });
  });
});

describe("search-within layers", () => {
  async function locked() {
    const h = harness();
    await h.started();
    await h.searched("metal", 50);
    h.c.pushLock();
    const fetch = h.last();
    expect(fetch.kind).toBe("textIds");
    expect(fetch.p).toMatchObject({ query: "metal", topK: 10000 });
    expect(fetch.p.options).toMatchObject({ shuffle: false, withinFileIds: null });
    await h.answer(fetch, ok([1, 2, 3]));
    return h;
  }

  it("pushes a layer and constrains every later search to it", async () => {
    const { c, s, last, answer } = await locked();
    expect(s()).toMatchObject({ isLocked: true, lockLabels: ["metal"] });
    expect(last().kind).toBe("text");
    expect(last().p.options).toMatchObject({ withinFileIds: [1, 2, 3], withinContext: ["metal"] });
    await answer(last(), ok([row(1)]));
    c.setQuery("scrape");
    await vi.advanceTimersByTimeAsync(0);
    await answer(last(), ok([row(1)]));
    c.pushLock();
    await answer(last(), ok([1]));
    expect(s().lockLabels).toEqual(["metal", "scrape"]);
    expect(last().p.options).toMatchObject({ withinFileIds: [1], withinContext: ["metal", "scrape"] });
  });

  it("adds nothing when the newest layer has the same label and id count", async () => {
    const { c, s, calls, last, answer } = await locked();
    await answer(last(), ok([row(1)]));
    c.pushLock();
    const n = calls.length;
    await answer(last(), ok([4, 5, 6]));
    expect(s().lockLabels).toEqual(["metal"]);
    expect(calls).toHaveLength(n);
    expect(s().loading).toBe(false);
  });

  it("ignores a jump to the newest layer and returns to browse when the last layer goes with a blank query", async () => {
    const { c, s, calls, last, answer } = await locked();
    await answer(last(), ok([row(1)]));
    const n = calls.length;
    c.jumpToLock(0);
    expect(calls).toHaveLength(n);
    c.setQuery("");
    expect(s()).toMatchObject({ viewMode: "text", isLocked: true });
    expect(calls).toHaveLength(n);
    c.releaseLock();
    expect(last().kind).toBe("browse");
    expect(last().p).not.toHaveProperty("withinFileIds");
  });

  it("never leaves the spinner on when the sequence moves on without a request", async () => {
    const { c, s, calls, last, answer } = await locked();
    const inFlight = last();
    expect(s().loading).toBe(true);
    c.setQuery("x");
    c.setQuery("");
    await vi.advanceTimersByTimeAsync(1000);
    await answer(inFlight, ok([row(9)]));
    expect(s().loading).toBe(false);
    expect(s().results.map((r) => r.id)).not.toContain(9);
    const n = calls.length;
    c.setFilters({ channels: [2] });
    expect(calls).toHaveLength(n);
    expect(s().loading).toBe(false);
  });
});

describe("result limit and loadMore", () => {
  /** A search at the limit of 200 answered with `count` rows. */
  async function searchedAt200(h: ReturnType<typeof harness>, query: string, count: number) {
    h.c.setResultLimit(200);
    h.c.setQuery(query);
    await vi.advanceTimersByTimeAsync(300);
    expect(h.last().p.topK).toBe(200);
    await h.answer(h.last(), ok(rows(1, count)));
  }

  it("cuts locally when shrinking, refetches as a page-size change when growing", async () => {
    const h = harness();
    const { c, s, calls, last, answer, started } = h;
    await started();
    await searchedAt200(h, "boom", 200);
    const gen = s().resultsGeneration;
    const n = calls.length;
    c.setResultLimit(50);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(n);
    expect(s().results).toHaveLength(50);
    expect(s().resultsGeneration).toBe(gen);
    c.setResultLimit(200);
    await vi.advanceTimersByTimeAsync(300);
    expect(last().p.topK).toBe(200);
    await answer(last(), ok(rows(1, 200)));
    expect(s().resultsGeneration).toBe(gen + 1);
    expect(s().resultsGenerationPageSize).toBe(1);
    c.setResultLimit(50);
    c.loadMore();
    expect(last().p.topK).toBe(100);
  });

  it("grows a search by 50 without repeating shown rows and stops at 10000", async () => {
    const { c, s, calls, last, answer, started, searched } = harness();
    await started();
    await searched("hit", 50);
    c.loadMore();
    expect(last().p.topK).toBe(100);
    await answer(last(), ok([...rows(1000, 50), ...rows(5000, 50)]));
    expect(s().results).toHaveLength(100);
    expect(new Set(s().results.map((r) => r.id)).size).toBe(100);
    c.loadMore();
    expect(last().p.topK).toBe(150);
    let topK = 150;
    while (topK < 10000) {
      await answer(last(), ok(rows(1000, topK)));
      c.loadMore();
      topK = last().p.topK;
    }
    expect(topK).toBe(10000);
    await answer(last(), ok(rows(1000, 10000)));
    const n = calls.length;
    c.loadMore();
    expect(calls).toHaveLength(n);
    expect(s().hasMore).toBe(false);
  });

  it("a local cut leaves more to load unless the search never held as many rows as the new limit", async () => {
    const h = harness();
    const { c, s, calls, started } = h;
    await started();
    await searchedAt200(h, "boom", 200);
    // Rows taken out of the list (unstarred in a favourites view) do not shrink what the service holds.
    for (const r of rows(31, 170)) c.removeResultByPath(r.file_path);
    const n = calls.length;
    c.setResultLimit(50);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(n);
    expect(s()).toMatchObject({ hasMore: true });
    expect(s().results).toHaveLength(30);

    await searchedAt200(h, "rare", 30);
    expect(s().hasMore).toBe(false);
    c.setResultLimit(50);
    await vi.advanceTimersByTimeAsync(1000);
    expect(s()).toMatchObject({ hasMore: false });
    expect(s().results).toHaveLength(30);
  });

  it("marks a short reply as exhausted", async () => {
    const { s, started, searched } = harness();
    await started();
    await searched("rare", 12);
    expect(s().hasMore).toBe(false);
  });
});

describe("search by example", () => {
  it.each([
    ["a model_loading reply shows the warming state", { success: false, error: "model_loading" }, false, { audioEngineWarming: true, error: null }],
    ["an error reply without text", { success: false }, false, { audioEngineWarming: false, error: "Audio search failed" }],
    ["a model_unavailable reply says the models are missing", { success: false, error: "model_unavailable" }, false,
      { audioEngineWarming: false, error: MODELS_UNAVAILABLE_TEXT }],
    ["a model_loading reply while the models are known missing says so", { success: false, error: "model_loading" }, true,
      { audioEngineWarming: false, error: MODELS_UNAVAILABLE_TEXT }],
  ])("%s with an empty list", async (_name, reply, missing, expected) => {
    const { c, s, last, answer, started } = harness();
    await started();
    c.setModelsUnavailable(missing);
    c.searchAudioFile(new File([new Uint8Array(4)], "boom.wav"));
    expect(last().kind).toBe("audio");
    await answer(last(), reply);
    expect(s()).toMatchObject({ ...expected, results: [], loading: false, viewMode: "audio", audioFileName: "boom.wav" });
  });

  it("a drop held back for the models waits for them while they load, and says they are missing when they are", async () => {
    const { c, s, started } = harness();
    await started();
    c.blockAudioSearchWhileWarming();
    expect(s()).toMatchObject({ audioEngineWarming: true, error: null });
    c.clearAudioEngineWarming();
    c.setModelsUnavailable(true);
    c.blockAudioSearchWhileWarming();
    expect(s()).toMatchObject({ audioEngineWarming: false, error: MODELS_UNAVAILABLE_TEXT });
  });

  it("searches by a library path and keeps rows when a scope re-run fails", async () => {
    const { c, s, last, answer, started } = harness();
    await started();
    c.searchAudioPath("C:\\Lib\\door.wav");
    expect(s().audioFileName).toBe("door.wav");
    expect(last()).toMatchObject({ kind: "audioPath", target: "C:\\Lib\\door.wav" });
    await answer(last(), ok(rows(1, 50)));
    c.setSelectedScope({ library_root: "/L", folder_path: "Doors" });
    expect(last().p.scope).toEqual({ library_root: "/L", folder_path: "Doors" });
    await answer(last(), { success: false, error: "oops" });
    expect(s().results).toHaveLength(50);
    expect(s().error).toBe("oops");
  });
});

describe("a search that fails while rows are shown", () => {
  const damaged = { success: false, error: "index_damaged: database disk image is malformed" };
  type H = ReturnType<typeof harness>;
  /** A text search answered with 50 rows. */
  async function byText(h: H) {
    await h.searched("metal");
  }
  /** A search by example answered with 50 rows. */
  async function byExample(h: H) {
    h.c.searchAudioPath("/L/door.wav");
    await h.answer(h.last(), ok(rows(1, 50)));
  }
  const gone = new SidecarUnreachableError("gone");
  const cases: [string, (h: H) => Promise<void>, (h: H) => void, string, unknown][] = [
    ["the same text search asked again", byText, (h) => h.c.refetchCurrentView(), "text", damaged],
    ["more rows of a text search", byText, (h) => h.c.loadMore(), "text", damaged],
    ["more rows of a text search, with no answer", byText, (h) => h.c.loadMore(), "text", gone],
    ["a search by example in a new scope", byExample, (h) => h.c.setSelectedScope({ library_root: "/L", folder_path: "D" }),
      "audioPath", damaged],
    ["a search by example at a larger limit", byExample, (h) => h.c.setResultLimit(200), "audioPath", damaged],
    ["more rows of a search by example", byExample, (h) => h.c.loadMore(), "audioPath", damaged],
    ["a search-within layer of a text search", byText, (h) => void h.c.pushLock(), "textIds", damaged],
  ];
  it.each(cases)("%s keeps the rows shown and says why", async (_name, shown, ask, kind, failure) => {
    const h = harness();
    await h.started();
    await shown(h);
    const before = h.s().results.map((r) => r.id);
    expect(before.length).toBeGreaterThan(0);
    ask(h);
    await vi.advanceTimersByTimeAsync(300);
    expect(h.last().kind).toBe(kind);
    if (failure instanceof Error) {
      h.last().reject(failure);
      await flush();
    } else {
      await h.answer(h.last(), failure);
    }
    const said = failure instanceof Error ? UNREACHABLE_TEXT : INDEX_DAMAGED_TEXT;
    expect(h.s()).toMatchObject({ loading: false, error: said });
    expect(h.s().results.map((r) => r.id)).toEqual(before);
    expect(h.s().lockLabels).toEqual([]);
  });

  it("a later search that succeeds clears what the failed one said", async () => {
    const h = harness();
    await h.started();
    await byExample(h);
    h.c.setResultLimit(200);
    await h.answer(h.last(), damaged);
    expect(h.s().error).toBe(INDEX_DAMAGED_TEXT);
    h.c.loadMore();
    await h.answer(h.last(), ok(rows(1, 250)));
    expect(h.s()).toMatchObject({ error: null, loading: false });
    expect(h.s().results).toHaveLength(250);
  });
});

describe("shuffle", () => {
  it("draws a seed, sends it while on and never with layer fetches; typing turns it off", async () => {
    const { c, s, last, answer, started, searched } = harness();
    await started();
    c.toggleRandomize();
    expect(last().p).toMatchObject({ shuffle: true, seed: 123456789 });
    await answer(last(), ok({ files: rows(1, 100), total: 300 }));
    c.reRoll();
    expect(last().kind).toBe("browse");
    await searched("wind");
    expect(s().randomize).toBe(false);
    c.toggleRandomize();
    expect(last().p.options).toMatchObject({ shuffle: true, seed: 123456789 });
    await answer(last(), ok(rows(1, 50)));
    c.pushLock();
    expect(last().p.options).toMatchObject({ shuffle: false, seed: null });
  });
});

describe("scope and exclusions", () => {
  it("clears a scope whose only folder gets excluded and refetches the current view", async () => {
    const { c, s, last, answer, started, searched } = harness();
    await started();
    c.setSelectedScope({ library_root: "/L", folder_path: "Drums" });
    expect(last().p.scope).toEqual({ library_root: "/L", folder_path: "Drums" });
    await answer(last(), ok({ files: rows(1, 10), total: 10 }));
    await searched("kick");
    c.excludeFolders([{ library_root: "/L", folder_path: "Drums" }]);
    expect(s().selectedScope).toBeNull();
    expect(last().kind).toBe("text");
    expect(last().p.scope).toBeNull();
    expect(last().p.options.excludedScopes).toEqual([{ library_root: "/L", folder_path: "Drums" }]);
  });

  it("re-validates the scope when its library is disabled", async () => {
    const { c, s, last, answer, started } = harness();
    await started();
    c.setSelectedScope({ library_root: "/L" });
    await answer(last(), ok({ files: [], total: 0 }));
    c.setDisabledRoots(["/L"]);
    expect(s().selectedScope).toBeNull();
    expect(last()).toMatchObject({ kind: "browse", p: { scope: null } });
  });

  it("refetches a favourites scope when its content changes with the epoch", async () => {
    const { c, calls, last, answer, started } = harness();
    await started();
    const fav1 = favoritesFromReply({ folders: [{ library_root: "/L", folder_path: "Fx" }] });
    c.setFavorites(fav1, 1);
    c.setSelectedScope({ library_root: "", favorites_only: true });
    await answer(last(), ok({ files: [], total: 0 }));
    let n = calls.length;
    c.setFavorites({ ...fav1, starEpoch: 0 }, 2);
    expect(calls).toHaveLength(n);
    c.setFavorites({ ...fav1, starEpoch: 1 }, 3);
    expect(calls).toHaveLength(n + 1);
    expect(last().p.scope).toEqual({ library_root: "", favorites_only: true });
    n = calls.length;
    c.setSelectedScope({ library_root: "/L", folder_path: "Fx", favorites_only: true });
    await answer(last(), ok({ files: [], total: 0 }));
    c.setFavorites(favoritesFromReply({ folders: [] }), 4);
    expect(last().p.scope).toEqual({ library_root: "", favorites_only: true });
  });
});

describe("history", () => {
  it("records distinct states, goes back and forward, and drops forward entries", async () => {
    const { c, s, last, answer, started, searched } = harness();
    await started();
    await searched("a");
    await searched("b");
    expect(s()).toMatchObject({ canGoBack: true, canGoForward: false });
    c.goBack();
    expect(last().p.query).toBe("a");
    await answer(last(), ok(rows(1, 5)));
    expect(s()).toMatchObject({ query: "a", canGoForward: true });
    await searched("c");
    expect(s().canGoForward).toBe(false);
    c.goBack();
    expect(last().p.query).toBe("a");
    await answer(last(), ok(rows(1, 5)));
    c.goBack();
    expect(last().kind).toBe("browse");
  });

  it("keeps at most 50 entries", async () => {
    const { c, s, last, answer, started, searched } = harness();
    await started();
    for (let i = 0; i < 60; i++) await searched(`q${i}`, 5);
    let steps = 0;
    while (s().canGoBack) {
      c.goBack();
      await answer(last(), ok(rows(1, 5)));
      steps++;
    }
    expect(steps).toBe(49);
    expect(s().query).toBe("q10");
  });

  it("ignores scope differences when scope is kept out of history", async () => {
    const { c, s, last, answer, started, searched } = harness();
    await started();
    c.setScopeInHistory(false);
    await searched("a");
    c.setSelectedScope({ library_root: "/L" });
    await vi.advanceTimersByTimeAsync(300);
    await answer(last(), ok(rows(1, 5)));
    await searched("b");
    c.goBack();
    expect(last().p).toMatchObject({ query: "a", scope: { library_root: "/L" } });
    await answer(last(), ok(rows(1, 5)));
    expect(s().selectedScope).toEqual({ library_root: "/L" });
  });
});

describe("recovery", () => {
  it("captures a dropped-file search as browse and a library-path search as itself", async () => {
    const { c, last, answer, started } = harness();
    await started();
    c.searchAudioFile(new File([new Uint8Array(2)], "drop.wav"));
    await answer(last(), ok(rows(1, 5)));
    expect(c.captureRecoveryState()).toMatchObject({ viewMode: "browse", audioFileName: null, audioPath: null });
    expect(c.captureRecoveryState()).not.toHaveProperty("audioFile");
    c.searchAudioPath("/L/door.wav");
    await answer(last(), ok(rows(1, 5)));
    const snap = c.captureRecoveryState();
    expect(snap).toMatchObject({ viewMode: "audio", audioPath: "/L/door.wav", audioFileName: "door.wav" });

    const other = harness();
    await other.started();
    expect(other.c.restoreRecoveryState(JSON.parse(JSON.stringify(snap)))).toBe(true);
    expect(other.last()).toMatchObject({ kind: "audioPath", target: "/L/door.wav" });
  });

  it.each([
    ["not an object", "browse"],
    ["null", null],
    ["neither a view mode nor a query", { alpha: 0.5, lockStack: [], randomize: false, randomSeed: 0, resultLimit: 50 }],
  ])("refuses %s", async (_name, value) => {
    const { c, calls, started } = harness();
    await started();
    const n = calls.length;
    expect(c.restoreRecoveryState(value)).toBe(false);
    expect(calls).toHaveLength(n);
  });

  // A stored search is checked part by part and comes back whole or not at all.
  const good = {
    viewMode: "text",
    query: "rain",
    alpha: 0.3,
    scope: { library_root: "/L", folder_path: "Rain" },
    excludedScopes: [{ library_root: "/L", folder_path: "Rain/old" }],
    lockStack: [{ label: "storm", ids: [1, 2, 3] }],
    randomize: true,
    randomSeed: 4242,
    resultLimit: 100,
    filters: { sampleRates: [48000], durationMin: 1, durationMax: 5 },
    audioFileName: null,
    audioPath: null,
  };
  const sent = (p: { query: string; topK?: number; alpha?: number; scope?: unknown; options?: Record<string, unknown> | null }) => ({
    query: p.query,
    topK: p.topK,
    alpha: p.alpha,
    scope: p.scope ?? null,
    within: p.options?.withinFileIds ?? null,
    excluded: p.options?.excludedScopes ?? null,
    seed: p.options?.shuffle ? p.options.seed : null,
    filters: p.options?.filters ?? null,
  });

  it("restores every part of a well-formed search and drops nothing", async () => {
    const { c, last, started } = harness();
    await started();
    const dropped: string[] = [];
    expect(c.restoreRecoveryState(good, dropped)).toBe(true);
    expect(dropped).toEqual([]);
    expect(last().kind).toBe("text");
    expect(sent(last().p)).toEqual({
      query: "rain",
      topK: 100,
      alpha: 0.3,
      scope: { library_root: "/L", folder_path: "Rain" },
      within: [1, 2, 3],
      excluded: [{ library_root: "/L", folder_path: "Rain/old" }],
      seed: 4242,
      filters: { sampleRates: [48000], durationMin: 1, durationMax: 5 },
    });
  });

  it.each([
    ["a blend above 1", { alpha: 1.5 }, ["alpha"]],
    ["a blend that is not a number", { alpha: "0.3" }, ["alpha"]],
    ["a result count the menu does not offer", { resultLimit: 75 }, ["resultLimit"]],
    ["a result count that is not a number", { resultLimit: "100" }, ["resultLimit"]],
    ["a scope without a library", { scope: { library_root: 7 } }, ["scope"]],
    ["a folder scope with an empty library", { scope: { library_root: "", folder_path: "x" } }, ["scope"]],
    [
      "more exclusions than the cap",
      { excludedScopes: Array.from({ length: 201 }, (_, i) => ({ library_root: "/L", folder_path: `f${i}` })) },
      ["excludedScopes"],
    ],
    ["an exclusion without a library", { excludedScopes: [{ folder_path: "x" }] }, ["excludedScopes"]],
    ["layers that are not a list", { lockStack: { label: "x", ids: [1] } }, ["lockStack"]],
    ["a layer of non-numeric ids", { lockStack: [{ label: "x", ids: ["1"] }] }, ["lockStack"]],
    ["a layer without ids", { lockStack: [{ label: "x", ids: [] }] }, ["lockStack"]],
    ["a shuffle flag that is not a boolean", { randomize: "true" }, ["randomize"]],
    ["a seed out of range", { randomSeed: 1e12 }, ["randomSeed"]],
    ["a seed that is not a number", { randomSeed: null }, ["randomSeed"]],
    ["a sample rate the panel does not offer", { filters: { sampleRates: [12345], durationMin: 1 } }, ["filters.sampleRates"]],
    ["a rate bound of zero", { filters: { sampleRateMin: 0 } }, ["filters.sampleRateRange"]],
    ["a duration range upside down", { filters: { durationMin: 10, durationMax: 5 } }, ["filters.durationRange"]],
    ["a channel count of zero", { filters: { channels: [0, 2] } }, ["filters.channels"]],
    ["an unknown mode", { viewMode: "grid" }, ["viewMode"]],
    ["a search by example without its library path", { viewMode: "audio", audioPath: null }, ["audioPath"]],
    ["a missing query", { query: undefined }, ["query"]],
    ["several bad parts", { alpha: -1, randomize: 0 }, ["alpha", "randomize"]],
  ])("refuses a search with %s whole and changes nothing", async (_name, change, failed) => {
    const { c, calls, started, s } = harness();
    await started();
    const before = s();
    const n = calls.length;
    const got: string[] = [];
    expect(c.restoreRecoveryState({ ...good, ...change }, got)).toBe(false);
    expect(got).toEqual(failed);
    await vi.advanceTimersByTimeAsync(500);
    expect(calls).toHaveLength(n);
    expect(s()).toMatchObject({
      isSearching: false,
      query: "",
      alpha: before.alpha,
      resultLimit: before.resultLimit,
      selectedScope: null,
      excludedScopes: [],
      randomize: false,
      filters: null,
      isLocked: false,
    });
  });

  it("puts back a browse with its scope, shuffle and filters", async () => {
    const { c, last, started, s } = harness();
    await started();
    const browse = { ...good, viewMode: "browse", query: "", lockStack: [] };
    expect(c.restoreRecoveryState(browse)).toBe(true);
    expect(last().kind).toBe("browse");
    expect(s()).toMatchObject({ isSearching: false, randomize: true, selectedScope: { library_root: "/L", folder_path: "Rain" } });
  });
});

describe("replies of another shape", () => {
  it("keep a browse's rows with the client's error, and end a search with it", async () => {
    const rowOk = row(1);
    let reply: unknown = { success: true, data: { files: [rowOk], total: 1 } };
    const client = createSidecarClient({
      invoke: (async () => ({ port: 4100, token: "" })) as never,
      fetch: async () => new Response(JSON.stringify(reply), { status: 200 }),
    });
    const c = new SearchController({ client, storage: memoryStorage(), random: () => 0.5 });
    c.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(c.getSnapshot().results.map((r) => r.id)).toEqual([1]);

    reply = { success: true, data: { files: "none", total: 3 } };
    c.refetchCurrentView();
    await vi.advanceTimersByTimeAsync(0);
    expect(c.getSnapshot()).toMatchObject({
      loading: false,
      error: "The search service sent a reply Sonvex cannot read (/library/browse: data.files is a string, not a list)",
      browseTotal: 1,
    });
    expect(c.getSnapshot().results.map((r) => r.id)).toEqual([1]);

    reply = { success: true, data: [{ ...rowOk, file_path: 12 }] };
    c.setQuery("door");
    await vi.advanceTimersByTimeAsync(0);
    expect(c.getSnapshot()).toMatchObject({
      results: [],
      loading: false,
      error: "The search service sent a reply Sonvex cannot read (/search/text: data[0].file_path is a number, not a text)",
    });
  });
});
