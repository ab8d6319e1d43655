// The search controller: what the results list shows and how it got there.
// Turns query, blend, limit, scope, exclusions, filters, shuffle and
// search-within layers into search-service calls, drops overtaken replies,
// keeps a back/forward history and captures its state for session recovery.
// A plain core with injected client, timers, storage and randomness; views
// bind to it through subscribe/getSnapshot.

import {
  browserTimers,
  readStored,
  writeStored,
  type KeyValueStorage,
  type Timers,
} from "../lib/hostTypes";
import { filtersEqual, hasActiveFilters, type PropertyFilters } from "../lib/propertyFilters";
import { emptyFavoritesState, type FavoritesState } from "../lib/scopeHelpers";
import {
  MAX_EXCLUSIONS,
  addExclusions,
  effectiveScope,
  exclusionSignature,
  favoritesIndexSignature,
  favoritesScopeIndex,
  favoritesSignature,
  removeExclusion,
  scopesEqual,
  type FavoritesScopeIndex,
} from "../lib/scopeValidation";
import type { ResultRow, ScopeEntry, ScopeRecord, SidecarEnvelope } from "../lib/sidecarTypes";
import { checkSearchSection } from "../lib/searchRecovery";
import { readFailureText } from "../lib/serviceErrors";
import { createStore, type Store } from "../lib/store";
import {
  SidecarUnreachableError,
  type AudioSearchParams,
  type BrowseParams,
  type BrowseReply,
  type SearchMode,
  type SearchOptions,
  type TextSearchParams,
} from "./sidecarClient";

export const SEARCH_DEBOUNCE_MS = 300;
export const BROWSE_PAGE_SIZE = 100;
export const RESULT_LIMITS = [50, 100, 200, 500] as const;
export const DEFAULT_RESULT_LIMIT = 50;
export const RESULT_LIMIT_KEY = "sonvex-search-limit";
export const ALPHA_KEY = "sonvex-search-alpha";
export const DEFAULT_ALPHA = 0.6;
export const LOAD_MORE_STEP = 50;
export const MAX_SEARCH_ROWS = 10000;
export const HISTORY_LENGTH = 50;
export const MODEL_LOADING_RETRY_MS = 1500;
export const SEED_RANGE = 1_000_000_000;
export const UNREACHABLE_TEXT = "Could not reach search server - try restarting Sonvex if error persists";
export const BROWSE_FAILED_TEXT = "The files could not be listed";
/** A sound search while the sound-matching models are missing, not loading. */
export const MODELS_UNAVAILABLE_TEXT = "Sound-matching models unavailable - Keyword search still works";

export type ViewMode = "browse" | "text" | "audio";

export interface LockLayer {
  label: string;
  ids: number[];
}

export interface SearchSnapshot {
  viewMode: ViewMode;
  query: string;
  alpha: number;
  scope: ScopeRecord | null;
  excludedScopes: ScopeEntry[];
  lockStack: LockLayer[];
  randomize: boolean;
  randomSeed: number;
  resultLimit: number;
  filters: PropertyFilters | null;
  audioFileName: string | null;
  audioFile: File | null;
  audioPath: string | null;
}

export interface SearchControllerState {
  viewMode: ViewMode;
  query: string;
  results: ResultRow[];
  loading: boolean;
  error: string | null;
  audioEngineWarming: boolean;
  browseTotal: number;
  resultLimit: number;
  isSearching: boolean;
  audioFileName: string | null;
  hasMore: boolean;
  resultsGeneration: number;
  resultsGenerationPageSize: number;
  alpha: number;
  selectedScope: ScopeRecord | null;
  excludedScopes: ScopeEntry[];
  isLocked: boolean;
  lockLabels: string[];
  randomize: boolean;
  filters: PropertyFilters | null;
  canGoBack: boolean;
  canGoForward: boolean;
}

/** The part of the search-service client the controller uses. */
export interface SearchClient {
  searchText(p: TextSearchParams): Promise<SidecarEnvelope<ResultRow[]>>;
  searchTextIds(p: TextSearchParams): Promise<SidecarEnvelope<number[]>>;
  searchAudio(file: File, p: AudioSearchParams): Promise<SidecarEnvelope<ResultRow[]>>;
  searchAudioIds(file: File, p: AudioSearchParams): Promise<SidecarEnvelope<number[]>>;
  searchAudioPath(path: string, p: AudioSearchParams): Promise<SidecarEnvelope<ResultRow[]>>;
  searchAudioPathIds(path: string, p: AudioSearchParams): Promise<SidecarEnvelope<number[]>>;
  browse(p: BrowseParams): Promise<SidecarEnvelope<BrowseReply>>;
}

export interface SearchControllerDeps {
  client: SearchClient;
  timers?: Timers;
  storage?: KeyValueStorage | null;
  /** Uniform in [0, 1), like Math.random. */
  random?: () => number;
}

export function modeFromAlpha(alpha: number): SearchMode {
  if (alpha === 0) return "metadata";
  if (alpha === 1) return "semantic";
  return "hybrid";
}

export function readResultLimit(storage: KeyValueStorage | null): number {
  const text = readStored(storage, RESULT_LIMIT_KEY);
  const n = text === null ? NaN : Number(text);
  return (RESULT_LIMITS as readonly number[]).includes(n) ? n : DEFAULT_RESULT_LIMIT;
}

export function readAlpha(storage: KeyValueStorage | null): number {
  const text = readStored(storage, ALPHA_KEY);
  if (text === null || text.trim() === "") return DEFAULT_ALPHA;
  const n = Number(text);
  return Number.isFinite(n) && n >= 0 && n <= 1 ? n : DEFAULT_ALPHA;
}

/** How a failed request is worded for the user. */
export function failureText(e: unknown): string {
  if (e instanceof SidecarUnreachableError) return UNREACHABLE_TEXT;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** History equality: the result limit never counts; scope and exclusions only when asked. */
export function snapshotsEqual(a: SearchSnapshot, b: SearchSnapshot, scopeInHistory: boolean): boolean {
  if (a.viewMode !== b.viewMode || a.query !== b.query || a.alpha !== b.alpha) return false;
  if (a.randomize !== b.randomize) return false;
  if (a.randomize && a.randomSeed !== b.randomSeed) return false;
  if (!filtersEqual(a.filters, b.filters)) return false;
  if (a.audioFileName !== b.audioFileName || a.audioPath !== b.audioPath) return false;
  if (a.lockStack.length !== b.lockStack.length) return false;
  for (let i = 0; i < a.lockStack.length; i++) {
    if (a.lockStack[i].label !== b.lockStack[i].label) return false;
    if (a.lockStack[i].ids.length !== b.lockStack[i].ids.length) return false;
  }
  if (scopeInHistory) {
    if (!scopesEqual(a.scope, b.scope)) return false;
    if (exclusionSignature(a.excludedScopes) !== exclusionSignature(b.excludedScopes)) return false;
  }
  return true;
}

function lastPathPart(path: string): string {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return i >= 0 ? path.slice(i + 1) : path;
}

/** What identifies a completed search for the "same search" test. */
interface SearchKey {
  query: string;
  alpha: number;
  scope: ScopeRecord | null;
  filters: PropertyFilters | null;
  exclusions: string;
}

type AudioKind = "primary" | "scope" | "limit" | "rerun";
type TextKind = "primary" | "rerun";

export class SearchController {
  private readonly client: SearchClient;
  private readonly timers: Timers;
  private readonly storage: KeyValueStorage | null;
  private readonly random: () => number;
  private readonly store;

  private query = "";
  private lastSeenQuery = "";
  private results: ResultRow[] = [];
  private error: string | null = null;
  private warming = false;
  private browseTotal = 0;
  private browseOffset = 0;
  private resultLimit: number;
  private viewMode: ViewMode = "browse";
  private alpha: number;
  private scope: ScopeRecord | null = null;
  private exclusions: ScopeEntry[] = [];
  private lockStack: LockLayer[] = [];
  private randomize = false;
  private seed = 0;
  private filters: PropertyFilters | null = null;
  private audioFile: File | null = null;
  private audioPath: string | null = null;
  private audioFileName: string | null = null;
  private fetchedLimit = 0;
  private exhausted = false;
  private lastSearch: SearchKey | null = null;
  private seq = 0;
  /** Sequence number of the request now running for the view, if it is still the latest. */
  private inFlight: number | null = null;
  /** A text search was answered "model_loading" and its retry is pending. */
  private modelWait = false;
  private restoring = false;
  private history: SearchSnapshot[] = [];
  private historyIndex = -1;
  private resultsGeneration = 0;
  private resultsGenerationPageSize = 0;
  private searchTimer: unknown = null;
  private retryTimer: unknown = null;

  // Inputs from the application root.
  private disabledRoots: string[] = [];
  /** The models are missing (their restore failed), so a "model_loading" wait would never end. */
  private modelsUnavailable = false;
  private scopeInHistory = true;
  private favorites: FavoritesState = emptyFavoritesState();
  private favoritesIndex: FavoritesScopeIndex | null = null;
  private favoritesIndexSig = "";
  private favoritesEpoch = 0;
  private favoritesSig = "";

  constructor(deps: SearchControllerDeps) {
    this.client = deps.client;
    this.timers = deps.timers ?? browserTimers;
    this.storage = deps.storage ?? null;
    this.random = deps.random ?? Math.random;
    this.resultLimit = readResultLimit(this.storage);
    this.alpha = readAlpha(this.storage);
    this.store = createStore<SearchControllerState>(this.buildState());
  }

  // ---- binding --------------------------------------------------------------

  readonly subscribe: Store<SearchControllerState>["subscribe"] = (l) => this.store.subscribe(l);
  readonly getSnapshot = (): SearchControllerState => this.store.getSnapshot();

  /** Lists the library once; call when the view first mounts. */
  start(): void {
    this.browse(false);
  }

  dispose(): void {
    this.cancelSearchTimer();
    this.cancelRetryTimer();
    this.seq++;
  }

  private buildState(): SearchControllerState {
    const isSearching = this.viewMode !== "browse";
    const n = this.results.length;
    const hasMore =
      this.viewMode === "browse"
        ? n < this.browseTotal
        : n > 0 && !this.exhausted && n < MAX_SEARCH_ROWS;
    return {
      viewMode: this.viewMode,
      query: this.query,
      results: this.results,
      loading: this.inFlight === this.seq || this.modelWait,
      error: this.error,
      audioEngineWarming: this.warming,
      browseTotal: this.browseTotal,
      resultLimit: this.resultLimit,
      isSearching,
      audioFileName: this.audioFileName,
      hasMore,
      resultsGeneration: this.resultsGeneration,
      resultsGenerationPageSize: this.resultsGenerationPageSize,
      alpha: this.alpha,
      selectedScope: this.scope,
      excludedScopes: this.exclusions,
      isLocked: this.lockStack.length > 0,
      lockLabels: this.lockStack.map((l) => l.label),
      randomize: this.randomize,
      filters: this.filters,
      canGoBack: this.neighbourIndex(-1) !== null,
      canGoForward: this.neighbourIndex(1) !== null,
    };
  }

  private emit(): void {
    this.store.setState(this.buildState());
  }

  // ---- sequence and timers --------------------------------------------------

  /** Moves the sequence on without a request: replies in flight are dropped and nothing is loading. */
  private advance(keepModelWait = false): number {
    this.seq++;
    if (!keepModelWait) {
      this.modelWait = false;
      this.cancelRetryTimer();
    }
    return this.seq;
  }

  /** Takes the next sequence number for a request that is about to be sent. */
  private beginRequest(): number {
    const s = this.advance();
    this.inFlight = s;
    return s;
  }

  private finishRequest(s: number): void {
    if (this.inFlight === s) this.inFlight = null;
  }

  private cancelSearchTimer(): void {
    if (this.searchTimer !== null) {
      this.timers.clearTimeout(this.searchTimer);
      this.searchTimer = null;
    }
  }

  private cancelRetryTimer(): void {
    if (this.retryTimer !== null) {
      this.timers.clearTimeout(this.retryTimer);
      this.retryTimer = null;
    }
  }

  // ---- request building -----------------------------------------------------

  private options(withShuffle: boolean): SearchOptions {
    const newest = this.lockStack[this.lockStack.length - 1];
    const labels = this.lockStack.map((l) => l.label).filter((l) => l !== "");
    return {
      withinFileIds: newest ? newest.ids : null,
      withinContext: newest ? labels : null,
      shuffle: withShuffle && this.randomize,
      seed: withShuffle && this.randomize ? this.seed : null,
      filters: this.filters,
      excludedScopes: this.exclusions,
    };
  }

  private currentKey(query: string, alpha: number): SearchKey {
    return {
      query,
      alpha,
      scope: this.scope,
      filters: this.filters,
      exclusions: exclusionSignature(this.exclusions),
    };
  }

  private isSameTextSearch(): boolean {
    const k = this.lastSearch;
    return (
      k !== null &&
      k.query === this.query &&
      k.alpha === this.alpha &&
      scopesEqual(k.scope, this.scope) &&
      filtersEqual(k.filters, this.filters) &&
      k.exclusions === exclusionSignature(this.exclusions)
    );
  }

  private replaceRows(rows: ResultRow[], pageSizeChange: boolean, count = true): void {
    this.results = rows;
    if (count) {
      this.resultsGeneration++;
      if (pageSizeChange) this.resultsGenerationPageSize++;
    }
  }

  private setError(text: string | null): void {
    this.error = text;
    this.warming = false;
  }

  /** Why the service did not run a search, for the user; null while the models load (it waits for them). */
  private searchFailureText(error: string | null | undefined, fallback: string): string | null {
    const missing = error === "model_unavailable" || (error === "model_loading" && this.modelsUnavailable);
    if (missing) return MODELS_UNAVAILABLE_TEXT;
    if (error === "model_loading") return null;
    return readFailureText(error, fallback);
  }

  /**
   * Cuts the rows to a smaller limit; no request is needed. The rows cut off
   * are more to load, so the search is exhausted afterwards only when it was
   * before and it never held as many rows as the new limit (rows removed
   * from the list since say nothing about what the service holds).
   */
  private localCut(limit: number): void {
    this.advance();
    this.exhausted = this.exhausted && this.results.length < limit;
    this.results = this.results.slice(0, limit);
    this.fetchedLimit = limit;
  }

  // ---- text search ----------------------------------------------------------

  private runTextSearch(fromRetry = false): void {
    if (this.restoring) return;
    this.cancelSearchTimer();
    const changed = this.query !== this.lastSeenQuery;
    this.lastSeenQuery = this.query;
    if (this.query.trim() === "") {
      if (this.viewMode === "text" && this.lockStack.length === 0) this.clearSearch();
      return;
    }
    this.advance(fromRetry);
    if (this.viewMode !== "text") this.fetchedLimit = 0;
    this.viewMode = "text";
    this.clearExample();
    this.emit();
    this.searchTimer = this.timers.setTimeout(() => {
      this.searchTimer = null;
      this.fireTextSearch();
    }, changed ? 0 : SEARCH_DEBOUNCE_MS);
  }

  private fireTextSearch(): void {
    const same = this.isSameTextSearch();
    if (same && this.fetchedLimit >= this.resultLimit) {
      this.localCut(this.resultLimit);
      this.emit();
      return;
    }
    const pageSize = same && this.fetchedLimit > 0 && this.fetchedLimit < this.resultLimit;
    void this.sendText("primary", pageSize);
  }

  private async sendText(kind: TextKind, pageSize: boolean): Promise<void> {
    const s = this.beginRequest();
    this.setError(null);
    this.emit();
    const limit = this.resultLimit;
    const key = this.currentKey(this.query, this.alpha);
    let env: SidecarEnvelope<ResultRow[]>;
    try {
      env = await this.client.searchText({
        query: key.query,
        topK: limit,
        mode: modeFromAlpha(key.alpha),
        alpha: key.alpha,
        scope: key.scope,
        options: this.options(true),
      });
    } catch (e) {
      if (s !== this.seq) return;
      this.finishRequest(s);
      this.setError(failureText(e));
      if (kind === "primary") this.replaceRows([], false);
      this.emit();
      return;
    }
    if (s !== this.seq) return;
    this.finishRequest(s);
    if (env.success) {
      this.cancelRetryTimer();
      this.acceptSearchRows(env.data ?? [], limit, key, pageSize, true);
    } else if (kind === "primary" && env.error === "model_loading" && this.modelsUnavailable) {
      this.setError(MODELS_UNAVAILABLE_TEXT);
      this.replaceRows([], false);
    } else if (kind === "primary" && env.error === "model_loading") {
      // The model is still loading: keep the spinner and ask again shortly.
      this.cancelRetryTimer();
      this.modelWait = true;
      this.retryTimer = this.timers.setTimeout(() => {
        this.retryTimer = null;
        this.runTextSearch(true);
      }, MODEL_LOADING_RETRY_MS);
    } else if (kind === "primary") {
      this.setError(env.error === "model_unavailable" ? MODELS_UNAVAILABLE_TEXT : readFailureText(env.error, "Search failed"));
      this.replaceRows([], false);
    } else {
      // The rows shown stay, and the search asked again says it failed: they answer what was asked before.
      const text = this.searchFailureText(env.error, "Search failed");
      if (text !== null) this.setError(text);
    }
    this.emit();
  }

  private acceptSearchRows(rows: ResultRow[], limit: number, key: SearchKey, pageSize: boolean, record: boolean): void {
    this.replaceRows(rows, pageSize);
    this.fetchedLimit = limit;
    this.exhausted = rows.length < limit;
    this.lastSearch = key;
    if (record) this.recordHistory();
  }

  // ---- search by example ----------------------------------------------------

  private clearExample(): void {
    this.audioFile = null;
    this.audioPath = null;
    this.audioFileName = null;
  }

  private startAudioSearch(): void {
    this.cancelSearchTimer();
    this.viewMode = "audio";
    this.setError(null);
    this.query = "";
    this.lastSeenQuery = "";
    this.fetchedLimit = 0;
    this.randomize = false;
    void this.sendAudio("primary");
  }

  private audioCall(idsOnly: false, p: AudioSearchParams): Promise<SidecarEnvelope<ResultRow[]>> | null;
  private audioCall(idsOnly: true, p: AudioSearchParams): Promise<SidecarEnvelope<number[]>> | null;
  private audioCall(idsOnly: boolean, p: AudioSearchParams): Promise<SidecarEnvelope<unknown>> | null {
    if (this.audioPath !== null) {
      return idsOnly ? this.client.searchAudioPathIds(this.audioPath, p) : this.client.searchAudioPath(this.audioPath, p);
    }
    if (this.audioFile !== null) {
      return idsOnly ? this.client.searchAudioIds(this.audioFile, p) : this.client.searchAudio(this.audioFile, p);
    }
    return null;
  }

  private async sendAudio(kind: AudioKind): Promise<void> {
    const limit = this.resultLimit;
    const key = this.currentKey("", this.alpha);
    const call = this.audioCall(false, { topK: limit, scope: key.scope, options: this.options(true) });
    if (!call) {
      this.advance();
      this.emit();
      return;
    }
    const s = this.beginRequest();
    if (kind === "primary" || kind === "rerun") this.setError(null);
    this.emit();
    let env: SidecarEnvelope<ResultRow[]>;
    try {
      env = await call;
    } catch (e) {
      if (s !== this.seq) return;
      this.finishRequest(s);
      this.setError(failureText(e));
      if (kind === "primary") this.replaceRows([], false);
      this.emit();
      return;
    }
    if (s !== this.seq) return;
    this.finishRequest(s);
    if (env.success) {
      this.setError(null);
      this.acceptSearchRows(env.data ?? [], limit, key, kind === "limit", kind !== "limit");
    } else if (kind === "primary") {
      if (env.error === "model_unavailable" || (env.error === "model_loading" && this.modelsUnavailable)) {
        this.setError(MODELS_UNAVAILABLE_TEXT);
      } else if (env.error === "model_loading") {
        this.error = null;
        this.warming = true;
      } else {
        this.setError(readFailureText(env.error, "Audio search failed"));
      }
      this.replaceRows([], false);
    } else {
      // A new scope or limit that could not be searched keeps the rows shown, and says so.
      const text = this.searchFailureText(env.error, "Audio search failed");
      if (text !== null) this.setError(text);
    }
    this.emit();
  }

  // ---- browse ---------------------------------------------------------------

  private browseParams(offset: number): BrowseParams {
    return {
      limit: BROWSE_PAGE_SIZE,
      offset,
      scope: this.scope,
      filters: this.filters,
      shuffle: this.randomize,
      seed: this.randomize ? this.seed : null,
      excludedScopes: this.exclusions,
    };
  }

  private async browse(background: boolean): Promise<void> {
    const s = this.beginRequest();
    this.emit();
    let env: SidecarEnvelope<BrowseReply> | null = null;
    let thrown: unknown = null;
    try {
      env = await this.client.browse(this.browseParams(0));
    } catch (e) {
      thrown = e;
    }
    if (s !== this.seq) return;
    this.finishRequest(s);
    if (env?.success && env.data) {
      const files = (env.data.files ?? []).map((r) => ({ ...r, score: 0 }));
      this.replaceRows(files, false, !background);
      this.browseTotal = env.data.total ?? files.length;
      this.browseOffset = files.length;
      this.viewMode = "browse";
      this.fetchedLimit = 0;
      this.clearExample();
      this.recordHistory();
      this.setError(null);
    } else if (this.viewMode === "browse") {
      // The rows shown stay, and the listing that could not be read says so: never "No files".
      this.setError(thrown ? failureText(thrown) : readFailureText(env?.error, BROWSE_FAILED_TEXT));
    }
    this.emit();
  }

  // ---- re-run ---------------------------------------------------------------

  private rerun(): void {
    if (this.viewMode === "browse") return;
    this.cancelSearchTimer();
    this.fetchedLimit = 0;
    if (this.viewMode === "text") {
      if (this.query.trim() === "") {
        // Nothing to send: move the sequence on so no earlier reply lands, and stop loading.
        this.advance();
        this.setError(null);
        this.emit();
        return;
      }
      void this.sendText("rerun", false);
    } else {
      void this.sendAudio("rerun");
    }
  }

  private fetchView(): void {
    if (this.viewMode === "browse") void this.browse(false);
    else this.rerun();
  }

  // ---- scope ----------------------------------------------------------------

  private validate(scope: ScopeRecord | null): ScopeRecord | null {
    return effectiveScope(scope, this.exclusions, this.disabledRoots, this.favoritesIndex);
  }

  /** Takes a validated scope; true when it differs from the current one. */
  private takeScope(next: ScopeRecord | null): boolean {
    const differs = !scopesEqual(next, this.scope);
    if (differs) {
      this.cancelSearchTimer();
      this.advance();
    }
    this.scope = next;
    this.favoritesSig = favoritesSignature(next, this.favorites);
    return differs;
  }

  private fetchForNewScope(): void {
    if (this.viewMode === "browse") void this.browse(false);
    else if (this.viewMode === "audio") void this.sendAudio("scope");
    else this.runTextSearch();
  }

  /** Re-validates the current scope after an input changed; fetches when it changed. */
  private revalidate(fetch: boolean): boolean {
    if (!this.scope) return false;
    const v = this.validate(this.scope);
    if (v === this.scope) return false;
    const differs = this.takeScope(v);
    if (fetch && differs) this.fetchForNewScope();
    else this.emit();
    return differs;
  }

  // ---- history --------------------------------------------------------------

  private snapshot(): SearchSnapshot {
    return {
      viewMode: this.viewMode,
      query: this.query,
      alpha: this.alpha,
      scope: this.scope,
      excludedScopes: this.exclusions,
      lockStack: this.lockStack,
      randomize: this.randomize,
      randomSeed: this.seed,
      resultLimit: this.resultLimit,
      filters: this.filters,
      audioFileName: this.audioFileName,
      audioFile: this.audioFile,
      audioPath: this.audioPath,
    };
  }

  private recordHistory(): void {
    if (this.restoring) return;
    let entry = this.snapshot();
    if (entry.viewMode === "browse") {
      entry = { ...entry, query: "", lockStack: [], audioFileName: null, audioFile: null, audioPath: null };
    }
    const cur = this.history[this.historyIndex];
    if (cur && snapshotsEqual(cur, entry, this.scopeInHistory)) return;
    this.history = this.history.slice(0, this.historyIndex + 1);
    this.history.push(entry);
    if (this.history.length > HISTORY_LENGTH) this.history.shift();
    this.historyIndex = this.history.length - 1;
  }

  private neighbourIndex(direction: -1 | 1): number | null {
    const cur = this.history[this.historyIndex];
    if (!cur) return null;
    for (let i = this.historyIndex + direction; i >= 0 && i < this.history.length; i += direction) {
      if (!snapshotsEqual(this.history[i], cur, this.scopeInHistory)) return i;
    }
    return null;
  }

  private restore(entry: SearchSnapshot): void {
    this.restoring = true;
    try {
      this.cancelSearchTimer();
      this.cancelRetryTimer();
      this.modelWait = false;
      if (this.scopeInHistory) {
        this.exclusions = Array.isArray(entry.excludedScopes) ? entry.excludedScopes.slice(0, MAX_EXCLUSIONS) : [];
        this.takeScope(this.validate(entry.scope ?? null));
      } else {
        this.takeScope(this.validate(this.scope));
      }
      this.lockStack = entry.lockStack.map((l) => ({ label: l.label, ids: [...l.ids] }));
      this.randomize = entry.randomize;
      this.seed = entry.randomSeed;
      this.filters = hasActiveFilters(entry.filters) ? entry.filters : null;
      this.audioFile = entry.audioFile ?? null;
      this.audioPath = entry.audioPath ?? null;
      this.audioFileName = entry.audioFileName ?? null;
      this.viewMode = entry.viewMode;
      if (this.viewMode === "audio" && !this.audioFile && this.audioPath === null) this.viewMode = "browse";
      this.query = entry.query;
      this.lastSeenQuery = entry.query;
      this.alpha = entry.alpha;
      if ((RESULT_LIMITS as readonly number[]).includes(entry.resultLimit)) this.resultLimit = entry.resultLimit;
      this.lastSearch = null;
      this.fetchedLimit = 0;
      this.setError(null);
      this.fetchView();
    } finally {
      this.restoring = false;
    }
    this.emit();
  }

  // ---- inputs from the application root -----------------------------------

  setDisabledRoots(roots: string[]): void {
    const same = roots.length === this.disabledRoots.length && roots.every((r, i) => r === this.disabledRoots[i]);
    if (same) return;
    this.disabledRoots = [...roots];
    this.revalidate(true);
  }

  /** Whether the sound-matching models are known to be missing; a search waiting for them stops. */
  setModelsUnavailable(on: boolean): void {
    if (on === this.modelsUnavailable) return;
    this.modelsUnavailable = on;
    if (!on || !this.modelWait) return;
    this.advance();
    this.setError(MODELS_UNAVAILABLE_TEXT);
    this.replaceRows([], false);
    this.emit();
  }

  setScopeInHistory(on: boolean): void {
    if (on === this.scopeInHistory) return;
    this.scopeInHistory = on;
    this.emit();
  }

  /** The favourites after each reload, with the epoch the root raises per successful reload. */
  setFavorites(favorites: FavoritesState, epoch: number): void {
    this.favorites = favorites;
    const index = favoritesScopeIndex(favorites);
    const sig = favoritesIndexSignature(index);
    let scopeChanged = false;
    if (sig !== this.favoritesIndexSig) {
      this.favoritesIndex = index;
      this.favoritesIndexSig = sig;
      scopeChanged = this.revalidate(true);
    }
    if (epoch === this.favoritesEpoch) return;
    this.favoritesEpoch = epoch;
    if (scopeChanged || !this.scope || this.scope.favorites_only !== true) return;
    const contentSig = favoritesSignature(this.scope, favorites);
    if (contentSig !== this.favoritesSig) {
      this.favoritesSig = contentSig;
      this.refetchCurrentView();
    }
  }

  // ---- operations -----------------------------------------------------------

  setQuery(text: string): void {
    if (text === this.query) return;
    this.query = text;
    this.randomize = false;
    this.runTextSearch();
    this.emit();
  }

  clearSearch(): void {
    this.cancelSearchTimer();
    this.query = "";
    this.lastSeenQuery = "";
    this.setError(null);
    this.viewMode = "browse";
    this.fetchedLimit = 0;
    this.clearExample();
    this.exhausted = false;
    this.lockStack = [];
    this.randomize = false;
    void this.browse(false);
  }

  searchAudioFile(file: File): void {
    this.audioFile = file;
    this.audioPath = null;
    this.audioFileName = file.name;
    this.startAudioSearch();
  }

  searchAudioPath(path: string): void {
    this.audioPath = path;
    this.audioFile = null;
    this.audioFileName = lastPathPart(path);
    this.startAudioSearch();
  }

  blockAudioSearchWhileWarming(): void {
    // Missing models never finish loading: say so rather than ask for another drop.
    if (this.modelsUnavailable) this.setError(MODELS_UNAVAILABLE_TEXT);
    else {
      this.error = null;
      this.warming = true;
    }
    this.emit();
  }

  clearAudioEngineWarming(): void {
    this.warming = false;
    this.emit();
  }

  setResultLimit(limit: number): void {
    if (!(RESULT_LIMITS as readonly number[]).includes(limit)) return;
    writeStored(this.storage, RESULT_LIMIT_KEY, String(limit));
    if (limit === this.resultLimit) return;
    this.resultLimit = limit;
    if (this.viewMode === "browse") {
      this.emit();
      return;
    }
    if (this.fetchedLimit >= limit) {
      this.cancelSearchTimer();
      this.localCut(limit);
      this.emit();
      return;
    }
    if (this.viewMode === "text") this.runTextSearch();
    else void this.sendAudio("limit");
    this.emit();
  }

  setAlpha(alpha: number): void {
    if (!Number.isFinite(alpha)) return;
    const a = Math.min(1, Math.max(0, alpha));
    writeStored(this.storage, ALPHA_KEY, String(a));
    this.fetchedLimit = 0;
    if (a === this.alpha) return;
    this.alpha = a;
    this.runTextSearch();
    this.emit();
  }

  loadMore(): void {
    if (this.inFlight === this.seq || this.modelWait) return;
    if (this.viewMode === "browse") {
      if (this.browseOffset >= this.browseTotal) return;
      void this.browseMore();
      return;
    }
    const n = this.fetchedLimit || this.results.length;
    const m = Math.min(n + LOAD_MORE_STEP, MAX_SEARCH_ROWS);
    if (m <= n) return;
    void this.searchMore(m);
  }

  private async browseMore(): Promise<void> {
    const s = this.beginRequest();
    this.emit();
    let env: SidecarEnvelope<BrowseReply> | null = null;
    let thrown: unknown = null;
    try {
      env = await this.client.browse(this.browseParams(this.browseOffset));
    } catch (e) {
      thrown = e;
    }
    if (s !== this.seq) return;
    this.finishRequest(s);
    if (env?.success && env.data) {
      const files = (env.data.files ?? []).map((r) => ({ ...r, score: 0 }));
      this.results = [...this.results, ...files];
      this.browseOffset += files.length;
      this.browseTotal = env.data.total ?? this.browseTotal;
    } else {
      this.setError(thrown ? failureText(thrown) : readFailureText(env?.error, BROWSE_FAILED_TEXT));
    }
    this.emit();
  }

  private async searchMore(m: number): Promise<void> {
    let call: Promise<SidecarEnvelope<ResultRow[]>> | null;
    let key: SearchKey;
    if (this.viewMode === "text") {
      const last = this.lastSearch;
      if (!last || last.query.trim() === "") return;
      key = this.currentKey(last.query, last.alpha);
      call = this.client.searchText({
        query: last.query,
        topK: m,
        mode: modeFromAlpha(last.alpha),
        alpha: last.alpha,
        scope: this.scope,
        options: this.options(true),
      });
    } else {
      key = this.currentKey("", this.alpha);
      call = this.audioCall(false, { topK: m, scope: this.scope, options: this.options(true) });
      if (!call) return;
    }
    const s = this.beginRequest();
    this.emit();
    let env: SidecarEnvelope<ResultRow[]> | null = null;
    let thrown: unknown = null;
    try {
      env = await call;
    } catch (e) {
      thrown = e;
    }
    if (s !== this.seq) return;
    this.finishRequest(s);
    if (env?.success) {
      const rows = env.data ?? [];
      const shown = new Set(this.results.map((r) => r.id));
      this.results = [...this.results, ...rows.filter((r) => !shown.has(r.id))];
      this.fetchedLimit = m;
      this.exhausted = rows.length < m;
      this.lastSearch = key;
      this.setError(null);
    } else {
      // The rows shown stay, and the list says why it did not grow: never as if it had ended.
      const text = thrown ? failureText(thrown) : this.searchFailureText(env?.error, "Search failed");
      if (text !== null) this.setError(text);
    }
    this.emit();
  }

  refreshBrowseInBackground(): void {
    void this.browse(true);
  }

  removeResultByPath(path: string): void {
    if (!this.results.some((r) => r.file_path === path)) return;
    this.results = this.results.filter((r) => r.file_path !== path);
    this.browseTotal = Math.max(0, this.browseTotal - 1);
    this.emit();
  }

  /**
   * Puts a removed row back: at its old place when given, and only into the
   * set of rows it was taken from (a newer browse or search keeps its rows).
   */
  restoreResult(row: ResultRow, at?: { index: number; generation: number }): void {
    if (this.results.some((r) => r.id === row.id || r.file_path === row.file_path)) return;
    if (at && at.generation !== this.resultsGeneration) return;
    const index = at ? Math.max(0, Math.min(at.index, this.results.length)) : 0;
    this.results = [...this.results.slice(0, index), row, ...this.results.slice(index)];
    this.browseTotal += 1;
    this.emit();
  }

  setSelectedScope(scope: ScopeRecord | null): void {
    const v = this.validate(scope);
    if (!this.takeScope(v)) {
      this.emit();
      return;
    }
    this.fetchForNewScope();
    this.emit();
  }

  excludeFolders(entries: ScopeEntry[]): void {
    this.applyExclusions(addExclusions(this.exclusions, entries));
  }

  includeFolder(entry: ScopeEntry): void {
    this.applyExclusions(removeExclusion(this.exclusions, entry));
  }

  setExcludedScopes(list: ScopeEntry[]): void {
    this.applyExclusions(list.slice(0, MAX_EXCLUSIONS));
  }

  private applyExclusions(next: ScopeEntry[]): void {
    if (exclusionSignature(next) === exclusionSignature(this.exclusions)) return;
    this.exclusions = next;
    this.revalidate(false);
    this.refetchCurrentView();
  }

  refetchCurrentView(): void {
    this.fetchedLimit = 0;
    this.fetchView();
    this.emit();
  }

  /** Locks the current results as a layer; settles once the layer is in place (or refused). */
  pushLock(): Promise<void> {
    if (this.viewMode === "browse") return Promise.resolve();
    const lastText = this.lastSearch?.query ?? "";
    const label = (this.audioFileName || lastText || this.query || "results").trim();
    let call: Promise<SidecarEnvelope<number[]>> | null;
    if (this.viewMode === "text") {
      if (this.query.trim() === "") return Promise.resolve();
      call = this.client.searchTextIds({
        query: this.query,
        topK: MAX_SEARCH_ROWS,
        mode: modeFromAlpha(this.alpha),
        alpha: this.alpha,
        scope: this.scope,
        options: this.options(false),
      });
    } else {
      call = this.audioCall(true, { topK: MAX_SEARCH_ROWS, scope: this.scope, options: this.options(false) });
    }
    if (!call) return Promise.resolve();
    return this.finishPushLock(call, label);
  }

  private async finishPushLock(call: Promise<SidecarEnvelope<number[]>>, label: string): Promise<void> {
    const s = this.beginRequest();
    this.emit();
    let env: SidecarEnvelope<number[]> | null = null;
    let thrown: unknown = null;
    try {
      env = await call;
    } catch (e) {
      thrown = e;
    }
    if (s !== this.seq) return;
    this.finishRequest(s);
    if (!env?.success) {
      // No layer is made of results that could not be read, and the search says why.
      const text = thrown ? failureText(thrown) : this.searchFailureText(env?.error, "Search failed");
      if (text !== null) this.setError(text);
      this.emit();
      return;
    }
    const ids = Array.isArray(env.data) ? env.data : [];
    const newest = this.lockStack[this.lockStack.length - 1];
    if (ids.length === 0 || (newest && newest.label === label && newest.ids.length === ids.length)) {
      this.emit();
      return;
    }
    this.lockStack = [...this.lockStack, { label, ids }];
    this.rerun();
    this.emit();
  }

  private keepLayers(k: number): void {
    if (!(k >= 0 && k < this.lockStack.length)) return;
    this.lockStack = this.lockStack.slice(0, k);
    if (this.lockStack.length === 0 && this.viewMode === "text" && this.query.trim() === "") this.clearSearch();
    else this.rerun();
    this.emit();
  }

  releaseLock(): void {
    this.keepLayers(0);
  }

  popLock(): void {
    this.keepLayers(this.lockStack.length - 1);
  }

  jumpToLock(index: number): void {
    this.keepLayers(index + 1);
  }

  private drawSeed(): number {
    return Math.min(SEED_RANGE - 1, Math.floor(this.random() * SEED_RANGE));
  }

  toggleRandomize(): void {
    this.randomize = !this.randomize;
    if (this.randomize) this.seed = this.drawSeed();
    this.fetchView();
    this.emit();
  }

  reRoll(): void {
    if (!this.randomize) return;
    this.seed = this.drawSeed();
    this.fetchView();
    this.emit();
  }

  setFilters(filters: PropertyFilters | null): void {
    const next = hasActiveFilters(filters) ? filters : null;
    if (filtersEqual(next, this.filters)) {
      this.filters = next;
      this.emit();
      return;
    }
    this.filters = next;
    this.refetchCurrentView();
  }

  goBack(): void {
    const i = this.neighbourIndex(-1);
    if (i === null) return;
    this.historyIndex = i;
    this.restore(this.history[i]);
  }

  goForward(): void {
    const i = this.neighbourIndex(1);
    if (i === null) return;
    this.historyIndex = i;
    this.restore(this.history[i]);
  }

  resetHistory(): void {
    this.history = [];
    this.historyIndex = -1;
    this.emit();
  }

  /** The state to keep through a relaunch; a dropped file cannot be kept, so that search comes back as browse. */
  captureRecoveryState(): Omit<SearchSnapshot, "audioFile"> {
    const { audioFile, ...rest } = this.snapshot();
    if (rest.viewMode === "audio" && audioFile && rest.audioPath === null) {
      return { ...rest, viewMode: "browse", query: "", audioFileName: null, audioPath: null };
    }
    return { ...rest, lockStack: rest.lockStack.map((l) => ({ label: l.label, ids: [...l.ids] })) };
  }

  /**
   * Puts back a captured search state, whole: every part must pass the limits
   * the page enforces when the user sets it. False (with the failed part names
   * in `failed`) when it does not, and nothing changes.
   */
  restoreRecoveryState(value: unknown, failed: string[] = []): boolean {
    const checked = checkSearchSection(value);
    if (!checked.ok) {
      failed.push(...checked.failed);
      return false;
    }
    this.restore({ ...checked.value, audioFile: null });
    return true;
  }
}
