import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LibraryService } from "./libraryService";
import {
  FileUnavailableError,
  NOT_COMING_TRUSTED_MS,
  SidecarUnreachableError,
  browseQuery,
  createSidecarClient,
  optionBodyKeys,
  optionQueryKeys,
  parseCoarsePeaks,
  reducePath,
  scopeBodyKeys,
  scopeQueryKeys,
  type FetchFn,
} from "./sidecarClient";
import type { HostInvoke } from "../lib/hostTypes";
import { SidecarReplyError } from "../lib/sidecarReplies";

interface Call {
  url: string;
  init: RequestInit;
}

function jsonResponse(status: number, body: unknown, headers: Record<string, string> = {}): Response {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json", ...headers } });
}

function setup(opts: { ports?: number[]; token?: string; fetch?: FetchFn; invoke?: HostInvoke | null } = {}) {
  const ports = opts.ports ?? [4100];
  let asked = 0;
  const events: { event: string; level: string; fields?: Record<string, unknown> }[] = [];
  const invoke =
    opts.invoke !== undefined
      ? opts.invoke
      : (vi.fn(async (cmd: string) => {
          expect(cmd).toBe("get_sidecar_endpoint");
          const port = ports[Math.min(asked, ports.length - 1)];
          asked++;
          return { port, token: opts.token ?? "tok" };
        }) as unknown as HostInvoke);
  const calls: Call[] = [];
  const fetchImpl: FetchFn =
    opts.fetch ?? (async () => jsonResponse(200, { success: true, data: [] }));
  const fetch = vi.fn(async (url: string, init?: RequestInit) => {
    calls.push({ url, init: init ?? {} });
    return fetchImpl(url, init);
  });
  const client = createSidecarClient({
    invoke,
    fetch,
    recordEvent: (event, level, fields) => events.push({ event, level, fields }),
  });
  return { client, calls, events, invoke, askedCount: () => asked };
}

describe("request with retry", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("makes exactly four attempts 250, 500 and 1000 ms apart, each after a fresh endpoint lookup", async () => {
    const { client, calls, events, askedCount } = setup({
      ports: [4101, 4102, 4103, 4104],
      fetch: async () => {
        throw new TypeError("Failed to fetch");
      },
    });
    const result = client.requestJson("/library/status").catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toHaveLength(1);
    for (const [pause, expectedCalls] of [
      [250, 2],
      [500, 3],
      [1000, 4],
    ] as const) {
      await vi.advanceTimersByTimeAsync(pause - 1);
      expect(calls).toHaveLength(expectedCalls - 1);
      await vi.advanceTimersByTimeAsync(1);
      expect(calls).toHaveLength(expectedCalls);
    }
    const err = (await result) as SidecarUnreachableError;
    expect(err).toBeInstanceOf(SidecarUnreachableError);
    expect(err.cause).toBeInstanceOf(TypeError);
    expect(askedCount()).toBe(4);
    expect(calls.map((c) => c.url)).toEqual([
      "http://127.0.0.1:4101/library/status",
      "http://127.0.0.1:4102/library/status",
      "http://127.0.0.1:4103/library/status",
      "http://127.0.0.1:4104/library/status",
    ]);
    expect(events.filter((e) => e.event === "sidecar.retry")).toEqual([
      { event: "sidecar.retry", level: "WARN", fields: { endpoint: "/library/status", attempt: 1 } },
      { event: "sidecar.retry", level: "WARN", fields: { endpoint: "/library/status", attempt: 2 } },
      { event: "sidecar.retry", level: "WARN", fields: { endpoint: "/library/status", attempt: 3 } },
    ]);
  });

  it("recovers on the respawned service's new port", async () => {
    let n = 0;
    const { client, calls } = setup({
      ports: [4101, 4200],
      fetch: async () => {
        if (n++ === 0) throw new TypeError("connection refused");
        return jsonResponse(200, { success: true, data: { ok: 1 } });
      },
    });
    const p = client.requestJson("/library/setup");
    await vi.advanceTimersByTimeAsync(250);
    await expect(p).resolves.toEqual({ success: true, data: { ok: 1 } });
    expect(calls[1].url).toBe("http://127.0.0.1:4200/library/setup");
  });

  it("passes a refused endpoint lookup on at once, without a retry", async () => {
    const invoke = vi.fn(async () => {
      throw "search service did not report its port";
    }) as unknown as HostInvoke;
    const { client, calls, events } = setup({ invoke });
    await expect(client.requestJson("/library/status")).rejects.toBe("search service did not report its port");
    expect(calls).toHaveLength(0);
    expect(events).toEqual([]);
  });

  it("a service the host says is not coming is not asked for every second, and is found once it comes", async () => {
    const notComing = "sidecar is not coming: launch failed (sidecar_start_failed)";
    let port: number | null = null;
    const invoke = vi.fn(async (cmd: string) => {
      expect(cmd).toBe("get_sidecar_endpoint");
      if (port === null) throw notComing;
      return { port, token: "tok" };
    }) as unknown as HostInvoke;
    const { client } = setup({
      invoke,
      fetch: async () => jsonResponse(200, { success: true, data: { model_ready: true } }),
    });
    const library = new LibraryService({ client });
    library.start();
    // The readiness probe runs every second and the status poll every ten: in 20 s the host is
    // asked once, and every later lookup gets its refusal at once.
    await vi.advanceTimersByTimeAsync(20_000);
    expect(invoke).toHaveBeenCalledTimes(1);
    await expect(client.requestJson("/library/status")).rejects.toBe(notComing);
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(library.getSnapshot().sidecarReady).toBe(false);

    // Should the service come after all, the page asks again after a while and uses it.
    port = 4300;
    await vi.advanceTimersByTimeAsync(NOT_COMING_TRUSTED_MS);
    expect(library.getSnapshot().sidecarReady).toBe(true);
    expect(invoke).toHaveBeenCalledTimes(2);
    library.dispose();
  });

  it("any other refusal of the lookup is asked again at the next call", async () => {
    const invoke = vi.fn(async () => {
      throw "timed out waiting for sidecar to report its port";
    }) as unknown as HostInvoke;
    const { client } = setup({ invoke });
    for (let i = 0; i < 3; i++) await expect(client.getEndpoint()).rejects.toMatch(/timed out/);
    expect(invoke).toHaveBeenCalledTimes(3);
  });

  it("outside the host fails without sending anything", async () => {
    const { client, calls } = setup({ invoke: null });
    await expect(client.requestJson("/library/status")).rejects.toThrow(/inside the Sonvex host/);
    expect(calls).toHaveLength(0);
  });

  it("does not retry once the caller's signal has fired", async () => {
    const ctl = new AbortController();
    const { client, calls } = setup({
      fetch: async () => {
        ctl.abort();
        throw new TypeError("network");
      },
    });
    await expect(client.requestJson("/search/text", { signal: ctl.signal })).rejects.toThrow("network");
    expect(calls).toHaveLength(1);
  });
});

describe("JSON request and envelope", () => {
  it("returns a failed reply's envelope and records one request.failed", async () => {
    const { client, calls, events } = setup({
      fetch: async () => jsonResponse(500, { success: false, error: "index_locked" }),
    });
    await expect(client.requestJson("/file/42/waveform?x=1")).resolves.toEqual({
      success: false,
      error: "index_locked",
    });
    expect(calls).toHaveLength(1);
    expect(events).toContainEqual({
      event: "request.failed",
      level: "ERROR",
      fields: { endpoint: "/file/{id}/waveform", status: 500 },
    });
  });

  const row = { id: 3, file_path: "/L/a.wav", relative_path: "a.wav", library_root: "/L", duration_seconds: 1, sample_rate: 48000, channels: 1 };
  it.each([
    ["an envelope that is a list", [], "reply is a list, not an object"],
    ["no success flag", { data: [] }, "reply.success is missing"],
    ["an error that is not text", { success: false, error: { code: 7 } }, "reply.error is an object, not a text"],
    ["rows that are not a list", { success: true, data: { files: [] } }, "data is an object, not a list"],
    ["a row without its path", { success: true, data: [{ ...row, relative_path: undefined }] }, "data[0].relative_path is missing"],
    ["a row whose id is text", { success: true, data: [row, { ...row, id: "4" }] }, "data[1].id is a string, not a number"],
    ["matched fields that are not texts", { success: true, data: [{ ...row, matched_fields: [1] }] }, "data[0].matched_fields[0] is a number, not a text"],
  ])("fails a search whose reply has %s, naming what is wrong", async (_what, body, problem) => {
    const { client } = setup({ fetch: async () => jsonResponse(200, body) });
    const call = client.searchText({ query: "door" });
    await expect(call).rejects.toBeInstanceOf(SidecarReplyError);
    await expect(client.searchText({ query: "door" })).rejects.toThrow(
      `The search service sent a reply Sonvex cannot read (/search/text: ${problem})`,
    );
  });

  it.each([
    ["rows", { success: true, data: [row] }, { success: true, data: [row] }],
    ["an error text", { success: false, error: "index busy" }, { success: false, error: "index busy" }],
    ["an error without text", { success: false, error: null }, { success: false }],
  ])("passes a well-formed reply with %s", async (_what, body, expected) => {
    const { client } = setup({ fetch: async () => jsonResponse(200, body) });
    expect(await client.searchText({ query: "door" })).toEqual(expected);
  });

  it.each([
    ["a damaged index", "index_damaged: database disk image is malformed", 1],
    ["another storage failure", "sql error: disk I/O error", 0],
    ["a refusal", "collection_not_found", 0],
  ])("tells its listeners of %s, whatever read met it, until they stop listening", async (_what, error, heard) => {
    const { client } = setup({ fetch: async () => jsonResponse(500, { success: false, error }) });
    const listener = vi.fn();
    const stop = client.onIndexDamaged(listener);
    expect(await client.getFavorites()).toEqual({ success: false, error });
    expect(listener).toHaveBeenCalledTimes(heard);
    await client.browse();
    expect(listener).toHaveBeenCalledTimes(2 * heard);
    stop();
    await client.searchText({ query: "door" });
    expect(listener).toHaveBeenCalledTimes(2 * heard);
  });

  it("fails the call when the body is not JSON", async () => {
    const { client } = setup({ fetch: async () => new Response("<html>", { status: 502 }) });
    await expect(client.requestJson("/library/status")).rejects.toBeInstanceOf(SyntaxError);
  });

  it("records the port once when it is first learned", async () => {
    const { client, events } = setup({ fetch: async () => jsonResponse(200, { success: true, data: {} }) });
    await client.libraryStatus();
    await client.libraryStatus();
    expect(events.filter((e) => e.event === "sidecar.port_resolved")).toEqual([
      { event: "sidecar.port_resolved", level: "DEBUG", fields: { port: 4100 } },
    ]);
  });

  it.each([
    ["abc", { "X-Extra": "1", authorization: "Bearer stale" }, { "X-Extra": "1", Authorization: "Bearer abc" }],
    ["", { "X-Extra": "1" }, { "X-Extra": "1" }],
  ])("token %j: headers carry the bearer token only when it is not empty", async (token, given, expected) => {
    const { client, calls } = setup({ token });
    await client.requestJson("/favorites", { headers: given });
    expect(calls[0].init.headers).toEqual(expected);
  });
});

describe("wire encoding", () => {
  it.each([
    ["/file/12/waveform", "/file/{id}/waveform"],
    ["/library/browse?limit=100&offset=0", "/library/browse"],
    ["/collections/7/items/88", "/collections/{id}/items/{id}"],
    ["/search/text", "/search/text"],
  ])("reduces %s to %s", (path, reduced) => {
    expect(reducePath(path)).toBe(reduced);
  });

  it.each([
    ["no scope", null, []],
    [
      "library root with empty folder and a single-entry scopes list",
      { library_root: "/L", folder_path: "", scopes: [{ library_root: "/X", folder_path: "a" }] },
      [["library_root", "/L"]],
    ],
    ["folder", { library_root: "/L", folder_path: "Drums" }, [["library_root", "/L"], ["folder_path", "Drums"]]],
    [
      "two folders",
      { library_root: "/L", scopes: [{ library_root: "/L", folder_path: "a" }, { library_root: "/M", folder_path: "" }] },
      [["scopes", [{ library_root: "/L", folder_path: "a" }, { library_root: "/M" }]]],
    ],
    [
      "collection wins over scopes and root",
      {
        library_root: "/L",
        favorites_only: true,
        collection_id: 9,
        scopes: [{ library_root: "/L" }, { library_root: "/M" }],
      },
      [["favorites_only", true], ["collection_id", 9]],
    ],
    ["all favourites", { library_root: "", favorites_only: true }, [["favorites_only", true]]],
    [
      "one favourite folder",
      { library_root: "/L", folder_path: "Fx", favorites_only: true },
      [["favorites_only", true], ["library_root", "/L"], ["folder_path", "Fx"]],
    ],
    [
      "several favourite folders",
      { library_root: "/L", favorites_only: true, scopes: [{ library_root: "/L", folder_path: "a" }, { library_root: "/L", folder_path: "b" }] },
      [["favorites_only", true], ["scopes", [{ library_root: "/L", folder_path: "a" }, { library_root: "/L", folder_path: "b" }]]],
    ],
  ])("scope keys: %s", (_name, scope, expected) => {
    expect(scopeBodyKeys(scope)).toEqual(expected);
  });

  it("writes scope keys as query texts", () => {
    expect(scopeQueryKeys({ library_root: "", favorites_only: true, collection_id: 12 })).toEqual([
      ["favorites_only", "true"],
      ["collection_id", "12"],
    ]);
    expect(scopeQueryKeys({ library_root: "/L", scopes: [{ library_root: "/L", folder_path: "a" }, { library_root: "/M" }] })).toEqual([
      ["scopes", '[{"library_root":"/L","folder_path":"a"},{"library_root":"/M"}]'],
    ]);
  });

  it.each([
    ["an empty within list is still sent; empty context is not", { withinFileIds: [], withinContext: [] }, [["within_file_ids", []]]],
    ["seed only with shuffle", { shuffle: false, seed: 5 }, []],
    ["shuffle with seed 0", { shuffle: true, seed: 0 }, [["shuffle", true], ["seed", 0]]],
    ["filters that set nothing are left out", { filters: { sampleRates: [], multichannel: false } }, []],
    [
      "full set in wire order",
      {
        withinFileIds: [3, 1],
        withinContext: ["kick"],
        shuffle: true,
        seed: 77,
        filters: { sampleRates: [48000], multichannel: true, durationMax: 2.5, channels: [] },
        excludedScopes: [{ library_root: "/L", folder_path: "" }],
      },
      [
        ["within_file_ids", [3, 1]],
        ["within_context", ["kick"]],
        ["shuffle", true],
        ["seed", 77],
        ["filters", { sample_rates: [48000], multichannel: true, duration_max: 2.5 }],
        ["excluded_scopes", [{ library_root: "/L" }]],
      ],
    ],
  ])("option keys: %s", (_name, opts, expected) => {
    expect(optionBodyKeys(opts)).toEqual(expected);
  });

  it("writes upload-search options as query texts without the within keys", () => {
    expect(
      optionQueryKeys({
        withinFileIds: [1],
        withinContext: ["a"],
        shuffle: true,
        seed: 3,
        filters: { sampleRateMin: 44100 },
        excludedScopes: [{ library_root: "/L", folder_path: "x" }],
      }),
    ).toEqual([
      ["shuffle", "true"],
      ["seed", "3"],
      ["filters", '{"sample_rate_min":44100}'],
      ["excluded_scopes", '[{"library_root":"/L","folder_path":"x"}]'],
    ]);
  });

  it("orders browse keys: limit, offset, scope, filters, shuffle, seed, exclusions", () => {
    const q = browseQuery({
      offset: 200,
      scope: { library_root: "/L", folder_path: "Hits" },
      filters: { channels: [2] },
      shuffle: true,
      seed: 7,
      excludedScopes: [{ library_root: "/L", folder_path: "Hits/Old" }],
    });
    expect(q.map(([k]) => k)).toEqual([
      "limit",
      "offset",
      "library_root",
      "folder_path",
      "filters",
      "shuffle",
      "seed",
      "excluded_scopes",
    ]);
    expect(Object.fromEntries(q)).toMatchObject({ limit: "100", offset: "200", shuffle: "true", seed: "7" });
  });

  it("sends a text search body with defaults, scope and options", async () => {
    const { client, calls } = setup();
    await client.searchText({ query: "door", scope: { library_root: "/L" }, options: { withinFileIds: [4] } });
    expect(calls[0].url).toBe("http://127.0.0.1:4100/search/text");
    expect(calls[0].init.method).toBe("POST");
    expect((calls[0].init.headers as Record<string, string>)["Content-Type"]).toBe("application/json");
    expect(calls[0].init.body).toBe(
      '{"query":"door","top_k":50,"mode":"hybrid","alpha":0.6,"library_root":"/L","within_file_ids":[4]}',
    );
    await client.searchTextIds({ query: "door", topK: 10000, mode: "metadata", alpha: 0 });
    expect(JSON.parse(calls[1].init.body as string)).toEqual({
      query: "door",
      top_k: 10000,
      mode: "metadata",
      alpha: 0,
      ids_only: true,
    });
  });

  it("sends an upload search as a form with the options in the query string", async () => {
    const { client, calls } = setup();
    const file = new File([new Uint8Array([1, 2, 3])], "boom.wav");
    await client.searchAudioIds(file, {
      topK: 10000,
      scope: { library_root: "/L", folder_path: "A" },
      options: { withinFileIds: [5, 6], withinContext: ["x"], shuffle: true, seed: 2 },
    });
    const url = new URL(calls[0].url);
    expect(url.pathname).toBe("/search/audio");
    expect([...url.searchParams.entries()]).toEqual([
      ["top_k", "10000"],
      ["library_root", "/L"],
      ["folder_path", "A"],
      ["shuffle", "true"],
      ["seed", "2"],
      ["ids_only", "true"],
    ]);
    const form = calls[0].init.body as FormData;
    expect(form.get("within_ids")).toBe("[5,6]");
    expect(form.get("within_context")).toBeNull();
    expect((form.get("file") as File).name).toBe("boom.wav");
  });

  it("sends a library-path search and the favourites-folder default", async () => {
    const { client, calls } = setup();
    await client.searchAudioPath("/L/a.wav", { topK: 100 });
    expect(JSON.parse(calls[0].init.body as string)).toEqual({ path: "/L/a.wav", top_k: 100 });
    await client.addFavoriteFolder("/L");
    expect(calls[1].init.method).toBe("POST");
    expect(JSON.parse(calls[1].init.body as string)).toEqual({ library_root: "/L", folder_path: "" });
    await client.rescanLibrary();
    expect(JSON.parse(calls[2].init.body as string)).toEqual({ force: false });
    await client.stopIndexing();
    expect(calls[3].init.body).toBeUndefined();
  });
});

describe("file names that are not UTF-8", () => {
  // The service names such a byte as U+EF80 + byte - 0x80 (0xE9 as U+EFE9) and reads the same
  // text back into the byte: every call must send a name exactly as the service wrote it.
  const folder = "Fold\uEFFF\uEFFE/";
  const file = "/L/" + folder + "caf\uEFE9.wav";

  it("go back in bodies as they came", async () => {
    const { client, calls } = setup();
    await client.addFavorite(file);
    await client.removeFavorite(file);
    await client.addCollectionItems(3, [file], [{ library_root: "/L", folder_path: folder }]);
    await client.searchAudioPath(file, { topK: 5 });
    await client.addFavoriteExclusion("/L", folder + "caf\uEFE9.wav");
    const bodies = calls.map((c) => JSON.parse(c.init.body as string));
    expect(bodies[0]).toEqual({ file_path: file });
    expect(bodies[1]).toEqual({ file_path: file });
    expect(bodies[2]).toEqual({ collection_id: 3, files: [file], folders: [{ library_root: "/L", folder_path: folder }] });
    expect(bodies[3].path).toBe(file);
    expect(bodies[4]).toEqual({ library_root: "/L", relative_path: folder + "caf\uEFE9.wav" });
  });

  it("go back in query strings as their UTF-8", async () => {
    const { client, calls } = setup({ fetch: async () => jsonResponse(200, { success: true, data: { files: [], total: 0 } }) });
    await client.browse({ scope: { library_root: "/L", folder_path: folder } });
    const query = new URL(calls[0].url).searchParams;
    expect(query.get("folder_path")).toBe(folder);
    expect(calls[0].url).toContain("folder_path=Fold%EE%BF%BF%EE%BF%BE%2F");
  });
});

function peaksBuffer(channels: number[][]): ArrayBuffer {
  const n = channels[0]?.length ?? 0;
  const buf = new ArrayBuffer(4 + channels.length * n * 4);
  const v = new DataView(buf);
  v.setUint16(0, channels.length, true);
  v.setUint16(2, n, true);
  channels.forEach((ch, c) => ch.forEach((x, i) => v.setFloat32(4 + c * n * 4 + i * 4, x, true)));
  return buf;
}

describe("coarse peaks", () => {
  it("reads two channels of three peaks from 28 bytes, the second at byte 16", () => {
    const buf = peaksBuffer([
      [0.5, -0.25, 1],
      [0.125, 0.75, -1],
    ]);
    expect(buf.byteLength).toBe(28);
    expect(new DataView(buf).getFloat32(16, true)).toBe(0.125);
    const p = parseCoarsePeaks(buf);
    expect(p.channels).toBe(2);
    expect([...p.peaks[0]]).toEqual([0.5, -0.25, 1]);
    expect([...p.peaks[1]]).toEqual([0.125, 0.75, -1]);
  });

  it("refuses a reply shorter than its header promises", () => {
    expect(() => parseCoarsePeaks(peaksBuffer([[1, 2, 3]]).slice(0, 10))).toThrow(/truncated/);
    expect(() => parseCoarsePeaks(new ArrayBuffer(2))).toThrow(/too short/);
  });

  it("shares one request among concurrent callers for the same file", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const { client, calls } = setup({
      fetch: async () => {
        await gate;
        return new Response(peaksBuffer([[0.5]]), { status: 200 });
      },
    });
    const a = client.fetchCoarsePeaks(8);
    const b = client.fetchCoarsePeaks(8);
    release();
    const [pa, pb] = await Promise.all([a, b]);
    expect(pa).toBe(pb);
    expect(calls).toHaveLength(1);
    expect(calls[0].url).toBe("http://127.0.0.1:4100/file/8/waveform");
    await client.fetchCoarsePeaks(8);
    expect(calls).toHaveLength(2);
  });

  it.each([
    ["missing", "missing", "File is missing from its library"],
    ["offline", "unreachable", "File source is unavailable"],
    [null, "unreachable", "File source is unavailable"],
  ])("turns a file_unavailable reply with reason %j into FileUnavailableError(%s)", async (hdr, reason, message) => {
    const headers: Record<string, string> = { "X-Sonvex-Error": "file_unavailable" };
    if (hdr) headers["X-Sonvex-Error-Reason"] = hdr;
    const { client, events } = setup({ fetch: async () => new Response("", { status: 404, headers }) });
    const err = (await client.fetchCoarsePeaks(3).catch((e: unknown) => e)) as FileUnavailableError;
    expect(err).toBeInstanceOf(FileUnavailableError);
    expect(err.name).toBe("FileUnavailableError");
    expect(err).toMatchObject({ fileId: 3, reason, message });
    expect(events).toContainEqual({ event: "file_unavailable", level: "WARN", fields: { file_id: 3, reason } });
  });

  it("words any other failed reply with its status", async () => {
    const { client } = setup({ fetch: async () => new Response("", { status: 500 }) });
    await expect(client.fetchCoarsePeaks(3)).rejects.toThrow("waveform fetch failed: 500");
  });
});

describe("readability probe", () => {
  it.each([
    ["206", () => new Response("x", { status: 206 }), "readable"],
    ["200", () => new Response("x", { status: 200 }), "readable"],
    ["416", () => new Response("", { status: 416 }), "unknown"],
    [
      "unavailable, missing",
      () => new Response("", { status: 404, headers: { "X-Sonvex-Error": "file_unavailable", "X-Sonvex-Error-Reason": "missing" } }),
      "missing",
    ],
    [
      "unavailable, other reason",
      () => new Response("", { status: 503, headers: { "X-Sonvex-Error": "file_unavailable", "X-Sonvex-Error-Reason": "offline" } }),
      "unavailable",
    ],
    [
      "network failure",
      () => {
        throw new TypeError("down");
      },
      "unknown",
    ],
  ])("%s answers %s", async (_name, reply, verdict) => {
    const { client, calls } = setup({ fetch: async () => reply() });
    await expect(client.probeFileReadable(11)).resolves.toBe(verdict);
    expect(calls[0].url).toBe("http://127.0.0.1:4100/file/11/stream");
    expect((calls[0].init.headers as Record<string, string>).Range).toBe("bytes=0-0");
  });
});

describe("health", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ["ready", () => jsonResponse(200, { success: true, data: { model_ready: true } }), true, { reachable: true, modelReady: true }],
    ["loading", () => jsonResponse(200, { success: true, data: { model_ready: false } }), true, { reachable: true, modelReady: false }],
    ["error status", () => jsonResponse(503, { success: false }), false, { reachable: false, modelReady: false }],
    [
      "down",
      () => {
        throw new TypeError("refused");
      },
      false,
      { reachable: false, modelReady: false },
    ],
  ])("%s", async (_name, reply, alive, readiness) => {
    const { client, calls } = setup({ fetch: async () => reply() });
    await expect(client.pingHealth()).resolves.toBe(alive);
    await expect(client.checkReadiness()).resolves.toEqual(readiness);
    expect(calls.map((c) => c.url)).toEqual(["http://127.0.0.1:4100/health", "http://127.0.0.1:4100/health"]);
    expect((calls[0].init.headers as Record<string, string>).Authorization).toBe("Bearer tok");
  });

  it("gives up a hanging health request after 2000 ms", async () => {
    vi.useFakeTimers();
    const { client } = setup({
      fetch: (_url, init) =>
        new Promise((_resolve, reject) => {
          init?.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
        }),
    });
    let settled: unknown = "pending";
    void client.checkReadiness().then((r) => (settled = r));
    await vi.advanceTimersByTimeAsync(1999);
    expect(settled).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toEqual({ reachable: false, modelReady: false });
  });
});
