// The front end's only road to the local search service: endpoint lookup
// through the host, bearer token, network retry, wire encoding of scopes and
// options, the reply envelope, coarse peaks, readability probe and health.

import {
  browserTimers,
  noRecord,
  sleep,
  type HostInvoke,
  type RecordEvent,
  type Timers,
} from "../lib/hostTypes";
import { filtersToWire, hasActiveFilters, type PropertyFilters } from "../lib/propertyFilters";
import { isIndexDamaged } from "../lib/serviceErrors";
import * as replies from "../lib/sidecarReplies";
import { anything, decodeEnvelope, type Decoder } from "../lib/sidecarReplies";
import type {
  CoarsePeaks,
  ReadabilityVerdict,
  Readiness,
  ResultRow,
  ScopeEntry,
  ScopeRecord,
  SidecarEndpoint,
  SidecarEnvelope,
} from "../lib/sidecarTypes";

/** Pauses before the 2nd, 3rd and 4th attempt of a request. */
export const RETRY_PAUSES_MS = [250, 500, 1000] as const;
export const HEALTH_TIMEOUT_MS = 2000;
/**
 * How long the host's word that the service is not coming (a start-up fault) is taken without
 * asking again. The host keeps its fault for the rest of its run, so asking every second only adds
 * a command error to its log each time; asking again after a while still finds a service that
 * came back after all.
 */
export const NOT_COMING_TRUSTED_MS = 60_000;

/** The host's refusal of an endpoint lookup because a start-up fault stopped the service. */
export function isNotComing(e: unknown): boolean {
  const text = typeof e === "string" ? e : e instanceof Error ? e.message : "";
  return text.startsWith("sidecar is not coming");
}

export type SearchMode = "metadata" | "semantic" | "hybrid";

export interface SearchOptions {
  withinFileIds?: number[] | null;
  withinContext?: string[] | null;
  shuffle?: boolean;
  seed?: number | null;
  filters?: PropertyFilters | null;
  excludedScopes?: ScopeEntry[] | null;
}

export interface RequestOptions {
  method?: string;
  headers?: Record<string, string>;
  body?: BodyInit | null;
  signal?: AbortSignal;
}

export type FetchFn = (input: string, init?: RequestInit) => Promise<Response>;

export type UnavailableReason = "missing" | "unreachable";

/** A file the service cannot read: gone from its place, or its source unreachable. */
export class FileUnavailableError extends Error {
  readonly fileId: number;
  readonly reason: UnavailableReason;
  constructor(fileId: number, reason: UnavailableReason, message?: string, record: RecordEvent = noRecord) {
    super(
      message ?? (reason === "missing" ? "File is missing from its library" : "File source is unavailable"),
    );
    this.name = "FileUnavailableError";
    this.fileId = fileId;
    this.reason = reason;
    try {
      record("file_unavailable", "WARN", { file_id: fileId, reason });
    } catch {
      // Diagnostics never break the caller.
    }
  }
}

// ---------------------------------------------------------------------------
// Pure wire encoding

/** The path as recorded in diagnostics: no query, numeric segments as "/{id}". */
export function reducePath(path: string): string {
  const q = path.indexOf("?");
  const bare = q >= 0 ? path.slice(0, q) : path;
  return bare.replace(/\/\d+/g, "/{id}");
}

function wireEntry(e: ScopeEntry): Record<string, string> {
  const out: Record<string, string> = { library_root: e.library_root };
  if (e.folder_path) out.folder_path = e.folder_path;
  return out;
}

/** Scope keys in JSON form, in wire order. */
export function scopeBodyKeys(scope: ScopeRecord | null | undefined): [string, unknown][] {
  if (!scope) return [];
  const out: [string, unknown][] = [];
  const many = Array.isArray(scope.scopes) && scope.scopes.length > 1;
  if (scope.favorites_only === true) {
    out.push(["favorites_only", true]);
    if (typeof scope.collection_id === "number") {
      out.push(["collection_id", scope.collection_id]);
      return out;
    }
    if (many) {
      out.push(["scopes", scope.scopes!.map(wireEntry)]);
      return out;
    }
    if (scope.library_root) out.push(["library_root", scope.library_root]);
    if (scope.folder_path) out.push(["folder_path", scope.folder_path]);
    return out;
  }
  if (many) {
    out.push(["scopes", scope.scopes!.map(wireEntry)]);
    return out;
  }
  out.push(["library_root", scope.library_root]);
  if (scope.folder_path) out.push(["folder_path", scope.folder_path]);
  return out;
}

/** The same scope keys as query-string texts. */
export function scopeQueryKeys(scope: ScopeRecord | null | undefined): [string, string][] {
  return scopeBodyKeys(scope).map(([k, v]) => {
    if (k === "favorites_only") return [k, "true"];
    if (k === "collection_id") return [k, String(v)];
    if (k === "scopes") return [k, JSON.stringify(v)];
    return [k, String(v)];
  });
}

/** Option keys of a JSON search body, in wire order. */
export function optionBodyKeys(opts: SearchOptions | null | undefined): [string, unknown][] {
  if (!opts) return [];
  const out: [string, unknown][] = [];
  if (Array.isArray(opts.withinFileIds)) out.push(["within_file_ids", opts.withinFileIds]);
  if (opts.withinContext && opts.withinContext.length > 0) out.push(["within_context", opts.withinContext]);
  if (opts.shuffle === true) {
    out.push(["shuffle", true]);
    if (typeof opts.seed === "number") out.push(["seed", opts.seed]);
  }
  if (hasActiveFilters(opts.filters)) out.push(["filters", filtersToWire(opts.filters)]);
  if (opts.excludedScopes && opts.excludedScopes.length > 0) {
    out.push(["excluded_scopes", opts.excludedScopes.map(wireEntry)]);
  }
  return out;
}

/** Option keys that travel in the query string of the upload search. */
export function optionQueryKeys(opts: SearchOptions | null | undefined): [string, string][] {
  if (!opts) return [];
  const out: [string, string][] = [];
  if (opts.shuffle === true) {
    out.push(["shuffle", "true"]);
    if (typeof opts.seed === "number") out.push(["seed", String(opts.seed)]);
  }
  if (hasActiveFilters(opts.filters)) out.push(["filters", JSON.stringify(filtersToWire(opts.filters))]);
  if (opts.excludedScopes && opts.excludedScopes.length > 0) {
    out.push(["excluded_scopes", JSON.stringify(opts.excludedScopes.map(wireEntry))]);
  }
  return out;
}

export interface BrowseParams {
  limit?: number;
  offset?: number;
  scope?: ScopeRecord | null;
  filters?: PropertyFilters | null;
  shuffle?: boolean;
  seed?: number | null;
  excludedScopes?: ScopeEntry[] | null;
}

/** Query keys of a browse request, in wire order. */
export function browseQuery(p: BrowseParams): [string, string][] {
  const out: [string, string][] = [
    ["limit", String(p.limit ?? 100)],
    ["offset", String(p.offset ?? 0)],
    ...scopeQueryKeys(p.scope),
  ];
  if (hasActiveFilters(p.filters)) out.push(["filters", JSON.stringify(filtersToWire(p.filters))]);
  if (p.shuffle === true) {
    out.push(["shuffle", "true"]);
    if (typeof p.seed === "number") out.push(["seed", String(p.seed)]);
  }
  if (p.excludedScopes && p.excludedScopes.length > 0) {
    out.push(["excluded_scopes", JSON.stringify(p.excludedScopes.map(wireEntry))]);
  }
  return out;
}

export function queryString(pairs: [string, string][]): string {
  return new URLSearchParams(pairs).toString();
}

function objectFrom(pairs: [string, unknown][]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of pairs) out[k] = v;
  return out;
}

/** Reads the binary waveform reply: u16 channels, u16 n, then n f32 per channel (all LE). */
export function parseCoarsePeaks(buf: ArrayBuffer): CoarsePeaks {
  if (buf.byteLength < 4) throw new Error("waveform reply too short");
  const view = new DataView(buf);
  const channels = view.getUint16(0, true);
  const n = view.getUint16(2, true);
  const need = 4 + channels * n * 4;
  if (buf.byteLength < need) {
    throw new Error(`waveform reply truncated: ${buf.byteLength} of ${need} bytes`);
  }
  const peaks: Float32Array[] = [];
  for (let c = 0; c < channels; c++) {
    const arr = new Float32Array(n);
    const base = 4 + c * n * 4;
    for (let i = 0; i < n; i++) arr[i] = view.getFloat32(base + i * 4, true);
    peaks.push(arr);
  }
  return { channels, peaks };
}

export function unavailableReason(res: Response): UnavailableReason {
  return res.headers.get("X-Sonvex-Error-Reason") === "missing" ? "missing" : "unreachable";
}

const isFileUnavailable = (res: Response) => res.headers.get("X-Sonvex-Error") === "file_unavailable";

// ---------------------------------------------------------------------------
// Client

export interface SidecarClientDeps {
  /** Host command sender; null when the page runs outside the host. */
  invoke: HostInvoke | null;
  fetch: FetchFn;
  timers?: Timers;
  recordEvent?: RecordEvent;
}

export interface TextSearchParams {
  query: string;
  topK?: number;
  mode?: SearchMode;
  alpha?: number;
  scope?: ScopeRecord | null;
  options?: SearchOptions | null;
  signal?: AbortSignal;
}

export interface AudioSearchParams {
  topK?: number;
  scope?: ScopeRecord | null;
  options?: SearchOptions | null;
  signal?: AbortSignal;
}

export interface BrowseReply {
  files: ResultRow[];
  total: number;
}

export interface LibrarySetupReply {
  paths: string[];
  source_paths?: Record<string, string>;
  removed_files?: number;
}

/** The service could not be reached, even after the retries; `cause` is the last network failure. */
export class SidecarUnreachableError extends Error {
  readonly cause: unknown;
  constructor(cause: unknown) {
    super(cause instanceof Error ? cause.message : String(cause));
    this.name = "SidecarUnreachableError";
    this.cause = cause;
  }
}

/** Marks a failure of the transport itself, as opposed to one of the endpoint lookup. */
class NetworkFailure {
  constructor(readonly cause: unknown) {}
}

function isAbort(e: unknown): boolean {
  return typeof e === "object" && e !== null && (e as { name?: unknown }).name === "AbortError";
}

export function createSidecarClient(deps: SidecarClientDeps) {
  const timers = deps.timers ?? browserTimers;
  const record: RecordEvent = (event, level, fields) => {
    try {
      (deps.recordEvent ?? noRecord)(event, level, fields);
    } catch {
      // Diagnostics never break a request.
    }
  };
  let endpoint: SidecarEndpoint | null = null;
  let notComing: { refusal: unknown } | null = null;
  let lastPortReported: number | null = null;
  const damageListeners = new Set<() => void>();
  const peaksInFlight = new Map<number, Promise<CoarsePeaks>>();

  async function getEndpoint(): Promise<SidecarEndpoint> {
    if (endpoint) return endpoint;
    if (!deps.invoke) throw new Error("The search service is reachable only inside the Sonvex host");
    if (notComing) throw notComing.refusal;
    let ep: SidecarEndpoint;
    try {
      ep = await deps.invoke<SidecarEndpoint>("get_sidecar_endpoint");
    } catch (e) {
      if (isNotComing(e) && !notComing) {
        notComing = { refusal: e };
        timers.setTimeout(() => {
          notComing = null;
        }, NOT_COMING_TRUSTED_MS);
      }
      throw e;
    }
    endpoint = ep;
    if (ep.port !== lastPortReported) {
      lastPortReported = ep.port;
      record("sidecar.port_resolved", "DEBUG", { port: ep.port });
    }
    return ep;
  }

  async function baseUrl(): Promise<string> {
    const ep = await getEndpoint();
    return `http://127.0.0.1:${ep.port}`;
  }

  async function requestHeaders(extra?: Record<string, string>): Promise<Record<string, string>> {
    const ep = await getEndpoint();
    const out: Record<string, string> = {};
    for (const [k, v] of Object.entries(extra ?? {})) {
      if (k.toLowerCase() !== "authorization") out[k] = v;
    }
    if (ep.token) out.Authorization = `Bearer ${ep.token}`;
    return out;
  }

  async function requestWithRetry(path: string, opts: RequestOptions = {}): Promise<Response> {
    for (let attempt = 0; ; attempt++) {
      const url = (await baseUrl()) + path;
      const headers = await requestHeaders(opts.headers);
      try {
        try {
          return await deps.fetch(url, {
            method: opts.method ?? "GET",
            headers,
            body: opts.body ?? undefined,
            signal: opts.signal,
          });
        } catch (e) {
          throw new NetworkFailure(e);
        }
      } catch (wrapped) {
        const e = (wrapped as NetworkFailure).cause;
        if (opts.signal?.aborted || isAbort(e)) throw e;
        if (attempt >= RETRY_PAUSES_MS.length) throw new SidecarUnreachableError(e);
        record("sidecar.retry", "WARN", { endpoint: reducePath(path), attempt: attempt + 1 });
        // A respawned service listens on a new port: ask the host again next time.
        endpoint = null;
        await sleep(timers, RETRY_PAUSES_MS[attempt]);
      }
    }
  }

  /** The reply's envelope, checked: a body that is not JSON, or not of the shape `decode` reads, fails the call. */
  async function requestJson<T = unknown>(
    path: string,
    opts: RequestOptions = {},
    decode: Decoder<T> = anything as Decoder<T>,
  ): Promise<SidecarEnvelope<T>> {
    const res = await requestWithRetry(path, opts);
    if (!res.ok) record("request.failed", "ERROR", { endpoint: reducePath(path), status: res.status });
    const text = await res.text();
    const env = decodeEnvelope(JSON.parse(text), decode, reducePath(path));
    // Whatever read met the damage, the page hears of it at once, not at the next status poll.
    if (!env.success && isIndexDamaged(env.error)) for (const heard of [...damageListeners]) heard();
    return env;
  }

  /** Calls `listener` whenever a reply says the index is damaged; answers the call that stops it. */
  function onIndexDamaged(listener: () => void): () => void {
    damageListeners.add(listener);
    return () => void damageListeners.delete(listener);
  }

  function jsonCall<T>(
    method: string,
    path: string,
    decode: Decoder<T>,
    body?: Record<string, unknown>,
    signal?: AbortSignal,
  ) {
    return requestJson<T>(
      path,
      {
        method,
        headers: body === undefined ? undefined : { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal,
      },
      decode,
    );
  }

  function textBody(p: TextSearchParams, idsOnly: boolean): Record<string, unknown> {
    const body = objectFrom([
      ["query", p.query],
      ["top_k", p.topK ?? 50],
      ["mode", p.mode ?? "hybrid"],
      ["alpha", p.alpha ?? 0.6],
      ...scopeBodyKeys(p.scope),
      ...optionBodyKeys(p.options),
    ]);
    if (idsOnly) body.ids_only = true;
    return body;
  }

  function audioPathBody(path: string, p: AudioSearchParams, idsOnly: boolean): Record<string, unknown> {
    const body = objectFrom([
      ["path", path],
      ["top_k", p.topK ?? 50],
      ...scopeBodyKeys(p.scope),
      ...optionBodyKeys(p.options),
    ]);
    if (idsOnly) body.ids_only = true;
    return body;
  }

  function audioUpload(file: Blob & { name?: string }, p: AudioSearchParams, idsOnly: boolean) {
    const pairs: [string, string][] = [
      ["top_k", String(p.topK ?? 50)],
      ...scopeQueryKeys(p.scope),
      ...optionQueryKeys(p.options),
    ];
    if (idsOnly) pairs.push(["ids_only", "true"]);
    const form = new FormData();
    form.append("file", file, file.name ?? "example");
    if (Array.isArray(p.options?.withinFileIds)) {
      form.append("within_ids", JSON.stringify(p.options!.withinFileIds));
    }
    return { path: `/search/audio?${queryString(pairs)}`, form };
  }

  async function fetchCoarsePeaksOnce(fileId: number): Promise<CoarsePeaks> {
    const url = `${await baseUrl()}/file/${fileId}/waveform`;
    const res = await deps.fetch(url, { method: "GET", headers: await requestHeaders() });
    if (!res.ok) {
      if (isFileUnavailable(res)) throw new FileUnavailableError(fileId, unavailableReason(res), undefined, record);
      throw new Error(`waveform fetch failed: ${res.status}`);
    }
    return parseCoarsePeaks(await res.arrayBuffer());
  }

  async function healthReply<T>(read: (res: Response) => Promise<T>, fallback: T): Promise<T> {
    const ctl = new AbortController();
    const timer = timers.setTimeout(() => ctl.abort(), HEALTH_TIMEOUT_MS);
    try {
      const res = await deps.fetch(`${await baseUrl()}/health`, {
        method: "GET",
        headers: await requestHeaders(),
        signal: ctl.signal,
      });
      return await read(res);
    } catch {
      return fallback;
    } finally {
      timers.clearTimeout(timer);
    }
  }

  return {
    getEndpoint,
    baseUrl,
    requestHeaders,
    requestWithRetry,
    requestJson,
    onIndexDamaged,

    searchText: (p: TextSearchParams) =>
      jsonCall("POST", "/search/text", replies.resultRows, textBody(p, false), p.signal),
    searchTextIds: (p: TextSearchParams) =>
      jsonCall("POST", "/search/text", replies.fileIds, textBody(p, true), p.signal),
    searchAudio(file: Blob & { name?: string }, p: AudioSearchParams = {}) {
      const { path, form } = audioUpload(file, p, false);
      return requestJson(path, { method: "POST", body: form, signal: p.signal }, replies.resultRows);
    },
    searchAudioIds(file: Blob & { name?: string }, p: AudioSearchParams = {}) {
      const { path, form } = audioUpload(file, p, true);
      return requestJson(path, { method: "POST", body: form, signal: p.signal }, replies.fileIds);
    },
    searchAudioPath: (path: string, p: AudioSearchParams = {}) =>
      jsonCall("POST", "/search/audio-path", replies.resultRows, audioPathBody(path, p, false), p.signal),
    searchAudioPathIds: (path: string, p: AudioSearchParams = {}) =>
      jsonCall("POST", "/search/audio-path", replies.fileIds, audioPathBody(path, p, true), p.signal),
    browse: (p: BrowseParams = {}, signal?: AbortSignal): Promise<SidecarEnvelope<BrowseReply>> =>
      requestJson(`/library/browse?${queryString(browseQuery(p))}`, { method: "GET", signal }, replies.browseReply),

    libraryStatus: () => jsonCall("GET", "/library/status", replies.libraryStatus),
    getLibrarySetup: (): Promise<SidecarEnvelope<LibrarySetupReply>> =>
      jsonCall("GET", "/library/setup", replies.librarySetup),
    setLibrarySetup: (paths: string[]): Promise<SidecarEnvelope<LibrarySetupReply>> =>
      jsonCall("POST", "/library/setup", replies.librarySetup, { paths }),
    removeLibrary: (path: string): Promise<SidecarEnvelope<LibrarySetupReply>> =>
      jsonCall("POST", "/library/remove", replies.librarySetup, { path }),
    ignoreLibrary: (path: string, ignored: boolean) => jsonCall("POST", "/library/ignore", anything, { path, ignored }),
    setLibraryEnabled: (path: string, enabled: boolean) =>
      jsonCall("POST", "/library/enabled", replies.libraryEnabled, { path, enabled }),
    remapLibrary: (old_root: string, new_root: string, force = false) =>
      jsonCall("POST", "/library/remap", replies.libraryRemap, { old_root, new_root, force }),
    rehashLibrary: (path: string) => jsonCall("POST", "/library/rehash", anything, { path }),
    rescanLibrary: (opts: { force?: boolean; paths?: string[] } = {}) =>
      jsonCall(
        "POST",
        "/library/rescan",
        anything,
        opts.paths ? { force: opts.force ?? false, paths: opts.paths } : { force: opts.force ?? false },
      ),
    stopIndexing: () => jsonCall("POST", "/library/stop", anything),
    repairIndex: () => jsonCall("POST", "/library/repair-index", anything),
    keywordUpdate: () => jsonCall("POST", "/library/keyword-update", replies.keywordUpdate),
    ignoreKeywordUpdate: (ignored: boolean) => jsonCall("POST", "/library/keyword-update/ignore", anything, { ignored }),
    libraryFolders: <T = unknown>() =>
      jsonCall("GET", "/library/folders", replies.libraryFolders as Decoder<{ libraries: T }>),

    getFavorites: <T = unknown>() => jsonCall("GET", "/favorites", replies.favorites as Decoder<T>),
    addFavorite: (file_path: string) => jsonCall("POST", "/favorites", anything, { file_path }),
    removeFavorite: (file_path: string) => jsonCall("DELETE", "/favorites", anything, { file_path }),
    addFavoriteFolder: (library_root: string, folder_path = "") =>
      jsonCall("POST", "/favorites/folder", anything, { library_root, folder_path }),
    removeFavoriteFolder: (library_root: string, folder_path = "") =>
      jsonCall("DELETE", "/favorites/folder", anything, { library_root, folder_path }),
    nameFavoriteFolder: (library_root: string, folder_path: string, display_name: string) =>
      jsonCall("POST", "/favorites/folder/name", anything, { library_root, folder_path, display_name }),
    addFavoriteExclusion: (library_root: string, relative_path: string) =>
      jsonCall("POST", "/favorites/exclusion", anything, { library_root, relative_path }),
    removeFavoriteExclusion: (library_root: string, relative_path: string) =>
      jsonCall("DELETE", "/favorites/exclusion", anything, { library_root, relative_path }),

    createCollection: (name: string, parent_id: number | null) =>
      jsonCall("POST", "/collections", replies.collectionCreated, { name, parent_id }),
    renameCollection: (id: number, name: string) => jsonCall("POST", "/collections/rename", anything, { id, name }),
    deleteCollection: (id: number, children?: "move_up" | "delete_subtree") =>
      jsonCall("DELETE", "/collections", replies.collectionDeleted, children ? { id, children } : { id }),
    addCollectionItems: (collection_id: number, files: string[], folders: ScopeEntry[]) =>
      jsonCall("POST", "/collections/items", anything, { collection_id, files, folders }),
    removeCollectionItems: (collection_id: number, files: string[], folders: ScopeEntry[]) =>
      jsonCall("DELETE", "/collections/items", anything, { collection_id, files, folders }),

    getDeviceSettings: () => jsonCall("GET", "/settings/device", replies.deviceSettings),
    putDeviceSettings: (changes: { device?: string; resource_usage?: number }) =>
      jsonCall("PUT", "/settings/device", replies.deviceSettings, changes),

    /** Coarse peaks of a file; concurrent callers for one file share one request. */
    fetchCoarsePeaks(fileId: number): Promise<CoarsePeaks> {
      const pending = peaksInFlight.get(fileId);
      if (pending) return pending;
      const p = fetchCoarsePeaksOnce(fileId).finally(() => {
        peaksInFlight.delete(fileId);
      });
      peaksInFlight.set(fileId, p);
      return p;
    },

    /** Whether the service can read a file's audio; never fails. */
    async probeFileReadable(fileId: number): Promise<ReadabilityVerdict> {
      try {
        const url = `${await baseUrl()}/file/${fileId}/stream`;
        const res = await deps.fetch(url, { method: "GET", headers: await requestHeaders({ Range: "bytes=0-0" }) });
        if (isFileUnavailable(res)) return unavailableReason(res) === "missing" ? "missing" : "unavailable";
        if (res.status === 206 || res.status === 200) {
          try {
            await res.body?.cancel();
          } catch {
            // The verdict is known; the unread body does not matter.
          }
          return "readable";
        }
        return "unknown";
      } catch {
        return "unknown";
      }
    },

    async fileStreamUrl(fileId: number): Promise<string> {
      return `${await baseUrl()}/file/${fileId}/stream`;
    },

    async fetchFileStream(fileId: number, opts: RequestOptions = {}): Promise<Response> {
      const url = `${await baseUrl()}/file/${fileId}/stream`;
      return deps.fetch(url, {
        method: opts.method ?? "GET",
        headers: await requestHeaders(opts.headers),
        body: opts.body ?? undefined,
        signal: opts.signal,
      });
    },

    pingHealth: (): Promise<boolean> => healthReply(async (res) => res.ok, false),

    checkReadiness: (): Promise<Readiness> =>
      healthReply<Readiness>(
        async (res) => {
          if (!res.ok) return { reachable: false, modelReady: false };
          // Reading the body is part of the timed request: a failure here is a failure.
          const text = await res.text();
          let modelReady = false;
          try {
            const env = JSON.parse(text) as SidecarEnvelope<{ model_ready?: unknown }>;
            modelReady = env?.data?.model_ready === true;
          } catch {
            // An unreadable body from a live service: reachable, model unknown.
          }
          return { reachable: true, modelReady };
        },
        { reachable: false, modelReady: false },
      ),
  };
}

export type SidecarClient = ReturnType<typeof createSidecarClient>;
