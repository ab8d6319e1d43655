// Test double of the root's cores: the real library service, search controller
// and preferences over a scripted search-service client and memory storage.

import { vi } from "vitest";
import { watchIndexDamage, type AppServices } from "../hooks/appServices";
import { browserTimers, type KeyValueStorage, type Timers } from "../lib/hostTypes";
import type { FavoritesReply } from "../lib/scopeHelpers";
import { createPreferencesStore } from "../lib/preferences";
import { isIndexDamaged } from "../lib/serviceErrors";
import type { Readiness, ResultRow } from "../lib/sidecarTypes";
import { LibraryService, STATUS_POLL_IDLE_MS, STATUS_POLL_INGESTING_MS, type LibraryStatus } from "../services/libraryService";
import { SearchController } from "../services/searchController";
import type { SidecarClient } from "../services/sidecarClient";

export function memoryStorage(initial: Record<string, string> = {}): KeyValueStorage & { data: Map<string, string> } {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
  };
}

export function row(id: number, over: Partial<ResultRow> = {}): ResultRow {
  return {
    id,
    file_path: `/lib/sfx/doors/door_${id}.wav`,
    relative_path: `doors/door_${id}.wav`,
    library_root: "/lib/sfx",
    duration_seconds: 2.5,
    sample_rate: 48000,
    channels: 2,
    semantic_score: 0,
    matched_fields: [],
    ...over,
  };
}

const ok = <T>(data: T) => Promise.resolve({ success: true, data, error: null });

export interface FakeWorld {
  readiness: Readiness;
  status: LibraryStatus;
  paths: string[];
  rows: ResultRow[];
  searchRows: ResultRow[];
  /** The browse total; the row count when absent. */
  total?: number;
  setupError: string | null;
  /** The stored favourites (the service's reply shape). */
  favorites: FavoritesReply;
  /** The folder listing of each library. */
  folders: { path: string; folders: string[] }[];
  /** Reads (and star writes, a sound's or a folder's) that fail, with the service's error; one naming damage marks the status damaged, as the service does. */
  failing: Partial<Record<"favorites" | "browse" | "folders" | "search" | "star", string>>;
}

/** The library service's timers: the browser's, or a test's own (one that holds the status polls). */
export interface FakeOptions {
  timers?: Timers;
}

export function fakeAppServices(world: Partial<FakeWorld> = {}, storage = memoryStorage(), options: FakeOptions = {}) {
  const w: FakeWorld = {
    readiness: { reachable: true, modelReady: true },
    status: { is_ingesting: false, file_count: 0 },
    paths: [],
    rows: [],
    searchRows: [],
    setupError: null,
    favorites: {},
    folders: [],
    failing: {},
    ...world,
  };
  const fav = () => w.favorites;
  const damageHeard = new Set<() => void>();
  // A read that fails answers as the real client does: the service's error, and damage heard of.
  const read = <T>(what: keyof FakeWorld["failing"], answer: () => Promise<T>) => {
    const error = w.failing[what];
    if (!error) return answer();
    if (isIndexDamaged(error)) {
      w.status = { ...w.status, index_integrity: { status: "damaged" } };
      for (const heard of [...damageHeard]) heard();
    }
    return Promise.resolve({ success: false, data: undefined, error });
  };
  const client = {
    checkReadiness: vi.fn(() => Promise.resolve(w.readiness)),
    libraryStatus: vi.fn(() => ok(w.status)),
    getLibrarySetup: vi.fn(() => ok({ paths: w.paths, source_paths: {} })),
    setLibrarySetup: vi.fn((paths: string[]) => {
      if (w.setupError) return Promise.resolve({ success: false, data: undefined, error: w.setupError });
      w.paths = paths;
      w.status = { is_ingesting: true, file_count: 0, progress: { stage_label: "Indexing", current: 0, total: 4 } };
      return ok({ paths, source_paths: {} });
    }),
    removeLibrary: vi.fn(() => ok({ paths: [] })),
    rescanLibrary: vi.fn(() => ok(null)),
    stopIndexing: vi.fn(() => ok(null)),
    repairIndex: vi.fn(() => ok(null)),
    keywordUpdate: vi.fn(() => ok({ state: "keyed" })),
    ignoreKeywordUpdate: vi.fn(() => ok(null)),
    browse: vi.fn(() => read("browse", () => ok({ files: w.rows, total: w.total ?? w.rows.length }))),
    searchText: vi.fn(() => read("search", () => ok(w.searchRows))),
    searchTextIds: vi.fn(() => ok(w.searchRows.map((r) => r.id))),
    searchAudio: vi.fn(() => ok(w.searchRows)),
    searchAudioIds: vi.fn(() => ok([])),
    searchAudioPath: vi.fn(() => ok(w.searchRows)),
    searchAudioPathIds: vi.fn(() => ok([])),
    pingHealth: vi.fn(() => Promise.resolve(true)),
    getDeviceSettings: vi.fn(() => ok({ active_device: "cpu", available_devices: ["cpu"] })),
    putDeviceSettings: vi.fn(() => ok({ active_device: "cpu", available_devices: ["cpu"] })),
    fetchCoarsePeaks: vi.fn(() => Promise.resolve({ channels: 1, peaks: [new Float32Array([0.1, 0.5, 0.2])] })),
    probeFileReadable: vi.fn(() => Promise.resolve("unknown")),
    libraryFolders: vi.fn(() => read("folders", () => ok({ libraries: w.folders }))),
    getFavorites: vi.fn(() => read("favorites", () => ok(structuredClone(fav())))),
    addFavorite: vi.fn((p: string) =>
      read("star", () => ok(void (w.favorites = { ...fav(), paths: [...(fav().paths ?? []), p] }))),
    ),
    removeFavorite: vi.fn((p: string) =>
      read("star", () => ok(void (w.favorites = { ...fav(), paths: (fav().paths ?? []).filter((x) => x !== p) }))),
    ),
    addFavoriteFolder: vi.fn((library_root: string, folder_path: string) =>
      read("star", () => ok(void (w.favorites = { ...fav(), folders: [...(fav().folders ?? []), { library_root, folder_path }] }))),
    ),
    removeFavoriteFolder: vi.fn((library_root: string, folder_path: string) =>
      read("star", () => {
        const kept = (fav().folders ?? []).filter((f) => f.library_root !== library_root || f.folder_path !== folder_path);
        return ok(void (w.favorites = { ...fav(), folders: kept }));
      }),
    ),
    addCollectionItems: vi.fn(() => ok({})),
    removeCollectionItems: vi.fn(() => ok({})),
    createCollection: vi.fn(() => ok({ collection: { id: 1 } })),
    onIndexDamaged: (heard: () => void) => {
      damageHeard.add(heard);
      return () => void damageHeard.delete(heard);
    },
  };
  const library = new LibraryService({ client: client as never, timers: options.timers });
  watchIndexDamage(client, library);
  const services: AppServices = {
    client: client as unknown as SidecarClient,
    library,
    search: new SearchController({ client: client as never, storage }),
    preferences: createPreferencesStore(storage),
    storage,
  };
  return { services, client, world: w, storage };
}

/**
 * The browser's timers, except that the library status polls never fire: the status is read only
 * when the page asks for it, so a test sees what brought a read about rather than the next poll.
 */
export const timersWithoutStatusPolls: Timers = {
  setTimeout: (fn, ms) =>
    ms === STATUS_POLL_IDLE_MS || ms === STATUS_POLL_INGESTING_MS ? null : browserTimers.setTimeout(fn, ms),
  clearTimeout: (handle) => {
    if (handle !== null) browserTimers.clearTimeout(handle);
  },
};
