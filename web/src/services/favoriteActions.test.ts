import { describe, expect, it, vi } from "vitest";
import { favoriteFolderKey, type FavoritesReply } from "../lib/scopeHelpers";
import { INDEX_DAMAGED_TEXT } from "../lib/serviceErrors";
import type { ResultRow, ScopeRecord, SidecarEnvelope } from "../lib/sidecarTypes";
import { FavoriteActions, type FavoritesClient } from "./favoriteActions";

const ROOT = "/lib/sfx";
const row = (id: number, rel: string): ResultRow => ({
  id,
  file_path: `${ROOT}/${rel}`,
  relative_path: rel,
  library_root: ROOT,
  duration_seconds: 1,
  sample_rate: 48000,
  channels: 2,
});
const ok = <T>(data?: T): Promise<SidecarEnvelope<T>> => Promise.resolve({ success: true, data });
const refused = (error: string): Promise<SidecarEnvelope<never>> => Promise.resolve({ success: false, error });

/** A search service that keeps favourites and answers each call unless told to refuse it. */
function fakeService(initial: FavoritesReply = {}) {
  const data: Required<Pick<FavoritesReply, "paths" | "exclusions">> & FavoritesReply = {
    paths: [],
    exclusions: [],
    folders: [],
    collections: [],
    ...initial,
  };
  const refuse = new Set<string>();
  const gate = (name: string, apply: () => void) => {
    if (refuse.has(name)) return refused("storage_failure");
    apply();
    return ok({});
  };
  const client = {
    getFavorites: vi.fn(() => (refuse.has("getFavorites") ? refused("down") : ok(structuredClone(data)))),
    addFavorite: vi.fn((p: string) => gate("addFavorite", () => data.paths.push(p))),
    removeFavorite: vi.fn((p: string) => gate("removeFavorite", () => (data.paths = data.paths.filter((x) => x !== p)))),
    addFavoriteExclusion: vi.fn((library_root: string, relative_path: string) =>
      gate("addFavoriteExclusion", () => data.exclusions.push({ library_root, relative_path })),
    ),
    removeFavoriteExclusion: vi.fn((library_root: string, relative_path: string) =>
      gate("removeFavoriteExclusion", () => {
        data.exclusions = data.exclusions.filter((x) => x.library_root !== library_root || x.relative_path !== relative_path);
      }),
    ),
    addFavoriteFolder: vi.fn((library_root: string, folder_path: string) =>
      gate("addFavoriteFolder", () => data.folders!.push({ library_root, folder_path })),
    ),
    removeFavoriteFolder: vi.fn((library_root: string, folder_path: string) =>
      gate("removeFavoriteFolder", () => {
        data.folders = data.folders!.filter((f) => f.library_root !== library_root || f.folder_path !== folder_path);
      }),
    ),
    nameFavoriteFolder: vi.fn(() => gate("nameFavoriteFolder", () => {})),
    createCollection: vi.fn((name: string, parent_id: number | null) => {
      if (refuse.has("createCollection")) return refused("collection_name_taken: " + name);
      const id = (data.collections!.length ? Math.max(...data.collections!.map((c) => c.id)) : 0) + 1;
      data.collections!.push({ id, name, parent_id, files: [], folders: [], excluded: [] });
      return ok({ collection: { id } });
    }),
    renameCollection: vi.fn(() => gate("renameCollection", () => {})),
    deleteCollection: vi.fn(() => ok({ renamed: [{ from: "Snares", to: "Snares (2)" }] })),
    addCollectionItems: vi.fn(() => (refuse.has("addCollectionItems") ? refused("unknown_file: /x") : ok({}))),
    removeCollectionItems: vi.fn(() => ok({})),
  };
  return { client, data, refuse };
}

function setup(initial: FavoritesReply = {}, scope: ScopeRecord | null = null, rows: ResultRow[] = []) {
  const service = fakeService(initial);
  const view = { selectedScope: scope, results: [...rows], resultsGeneration: 1 };
  const results = {
    getSnapshot: () => view,
    removeResultByPath: vi.fn((p: string) => (view.results = view.results.filter((r) => r.file_path !== p))),
    restoreResult: vi.fn((r: ResultRow, at?: { index: number; generation: number }) => {
      if (at && at.generation !== view.resultsGeneration) return;
      view.results.splice(at?.index ?? 0, 0, r);
    }),
  };
  const setNotice = vi.fn();
  const showNotice = vi.fn();
  const actions = new FavoriteActions({
    client: service.client as unknown as FavoritesClient,
    results,
    setNotice,
    showNotice,
  });
  return { ...service, actions, view, results, setNotice, showNotice };
}

describe("loading", () => {
  it("the first load ends the loading even when it fails, and raises no epoch", async () => {
    const t = setup();
    t.refuse.add("getFavorites");
    expect(t.actions.getSnapshot().loaded).toBe(false);
    expect(await t.actions.load()).toBe(false);
    expect(t.actions.getSnapshot()).toMatchObject({ loaded: true, epoch: 0 });
  });

  it("a reload raises the epoch only when it succeeds", async () => {
    const t = setup({ paths: ["/a.wav"] });
    await t.actions.load();
    await t.actions.reload();
    expect(t.actions.getSnapshot().epoch).toBe(1);
    t.refuse.add("getFavorites");
    await t.actions.reload();
    expect(t.actions.getSnapshot().epoch).toBe(1);
    expect(t.actions.favorites.filePaths.has("/a.wav")).toBe(true);
  });
});

describe("a sound's star", () => {
  const door = row(1, "doors/door.wav");
  const bell = row(2, "bells/bell.wav");

  it("shows at once and is sent; success changes nothing further", async () => {
    const t = setup();
    await t.actions.load();
    const pending = t.actions.toggleFavorite(door);
    expect(t.actions.favorites.filePaths.has(door.file_path)).toBe(true);
    await pending;
    expect(t.client.addFavorite).toHaveBeenCalledWith(door.file_path);
    expect(t.client.getFavorites).toHaveBeenCalledTimes(1);
    expect(t.actions.getSnapshot().epoch).toBe(0);
  });

  it("in a favourites view, a sound that stops being one leaves the rows", async () => {
    const t = setup({ paths: [door.file_path] }, { library_root: "", favorites_only: true }, [bell, door]);
    await t.actions.load();
    await t.actions.toggleFavorite(door);
    expect(t.view.results).toEqual([bell]);
    expect(t.client.removeFavorite).toHaveBeenCalledWith(door.file_path);
  });

  it("a refused change is undone: the star, the row at its old place, then the favourites are read again", async () => {
    const t = setup({ paths: [door.file_path] }, { library_root: "", favorites_only: true }, [door, bell]);
    await t.actions.load();
    t.refuse.add("removeFavorite");
    await t.actions.toggleFavorite(door);
    expect(t.actions.favorites.filePaths.has(door.file_path)).toBe(true);
    expect(t.view.results).toEqual([door, bell]);
    expect(t.client.getFavorites).toHaveBeenCalledTimes(2);
    expect(t.showNotice).not.toHaveBeenCalled();
  });

  it("a failed second step takes back the first one at the service too", async () => {
    const t = setup({ paths: [door.file_path], folders: [{ library_root: ROOT, folder_path: "" }] });
    await t.actions.load();
    t.refuse.add("addFavoriteExclusion");
    await t.actions.toggleFavorite(door);
    expect(t.client.removeFavorite).toHaveBeenCalledWith(door.file_path);
    expect(t.client.addFavorite).toHaveBeenCalledWith(door.file_path);
    expect(t.data.paths).toEqual([door.file_path]);
    expect(t.actions.favorites.filePaths.has(door.file_path)).toBe(true);
  });

  it("a refused change says at that sound's star which change and why, until the next change", async () => {
    const t = setup({ paths: [door.file_path] });
    await t.actions.load();
    t.client.removeFavorite.mockImplementationOnce(() => refused("index_damaged: database disk image is malformed"));
    await t.actions.toggleFavorite(door);
    expect(t.actions.getSnapshot().starFailure).toEqual({
      filePath: door.file_path,
      text: "Couldn't remove from Favorites. " + INDEX_DAMAGED_TEXT,
    });
    // The next change starts afresh; one that is saved says nothing.
    const pending = t.actions.toggleFavorite(bell);
    expect(t.actions.getSnapshot().starFailure).toBeNull();
    await pending;
    expect(t.actions.getSnapshot().starFailure).toBeNull();

    t.client.addFavorite.mockImplementationOnce(() => Promise.reject(new Error("unreachable")));
    await t.actions.toggleFavorite(row(3, "a/b.wav"));
    expect(t.actions.getSnapshot().starFailure?.text).toBe("Couldn't add to Favorites. The search service did not answer.");
    t.actions.clearStarFailure();
    expect(t.actions.getSnapshot().starFailure).toBeNull();
  });

  it("a request that could not be sent counts as refused", async () => {
    const t = setup();
    await t.actions.load();
    t.client.addFavorite.mockImplementationOnce(() => Promise.reject(new Error("unreachable")));
    await t.actions.toggleFavorite(door);
    expect(t.actions.favorites.filePaths.has(door.file_path)).toBe(false);
  });

  it("a second star made while the first is on its way survives the first one's failure", async () => {
    const t = setup();
    await t.actions.load();
    let release: () => void = () => {};
    t.client.addFavorite.mockImplementationOnce(
      () => new Promise<SidecarEnvelope<object>>((r) => (release = () => r({ success: false, error: "busy" }))),
    );
    t.refuse.add("getFavorites");
    const first = t.actions.toggleFavorite(door);
    await t.actions.toggleFavorite(bell);
    release();
    await first;
    expect([...t.actions.favorites.filePaths]).toEqual([bell.file_path]);
  });

  it("a row put back goes only into the rows it was taken from", async () => {
    const t = setup({ paths: [door.file_path] }, { library_root: "", favorites_only: true }, [door]);
    await t.actions.load();
    t.client.removeFavorite.mockImplementationOnce(() => {
      t.view.results = [bell];
      t.view.resultsGeneration = 2;
      return refused("busy");
    });
    await t.actions.toggleFavorite(door);
    expect(t.view.results).toEqual([bell]);
  });
});

describe("favourite folders", () => {
  const key = favoriteFolderKey(ROOT, "doors/");

  it("a starred folder shows at once and raises the epoch once the service took it", async () => {
    const t = setup();
    await t.actions.load();
    const pending = t.actions.toggleFolderFavorite(ROOT, "doors/");
    expect(t.actions.favorites.folders.has(key)).toBe(true);
    await pending;
    expect(t.actions.getSnapshot().epoch).toBe(1);
  });

  it("a refused unstar puts the folder back, in its collections too, and reads the favourites again", async () => {
    const t = setup({
      folders: [{ library_root: ROOT, folder_path: "doors/", display_name: "Doors" }],
      collections: [{ id: 1, name: "Set", folders: [{ library_root: ROOT, folder_path: "doors/" }] }],
    });
    await t.actions.load();
    t.refuse.add("removeFavoriteFolder");
    t.refuse.add("getFavorites");
    await t.actions.toggleFolderFavorite(ROOT, "doors/");
    expect(t.actions.favorites.folders.get(key)?.display_name).toBe("Doors");
    expect(t.actions.favorites.collections.get(1)!.folders).toHaveLength(1);
    expect(t.client.getFavorites).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["starring", [], "addFavoriteFolder", "Couldn't add to Favorites. " + INDEX_DAMAGED_TEXT],
    ["unstarring", [{ library_root: ROOT, folder_path: "doors/" }], "removeFavoriteFolder", "Couldn't remove from Favorites. " + INDEX_DAMAGED_TEXT],
  ] as const)("a refused %s says at that folder's star which change and why; the star shows what the service holds", async (_what, folders, call, text) => {
    const t = setup({ folders: [...folders] });
    await t.actions.load();
    const held = t.actions.favorites.folders.has(key);
    t.client[call].mockImplementationOnce(() => refused("index_damaged: database disk image is malformed"));
    await t.actions.toggleFolderFavorite(ROOT, "doors/");
    expect(t.actions.getSnapshot().folderFailure).toEqual({ key, what: "star", text });
    expect(t.actions.favorites.folders.has(key)).toBe(held);
    // The sound stars are not what failed.
    expect(t.actions.getSnapshot().starFailure).toBeNull();

    // The next change starts afresh; one that is saved says nothing.
    const pending = t.actions.toggleFolderFavorite(ROOT, "doors/");
    expect(t.actions.getSnapshot().folderFailure).toBeNull();
    await pending;
    expect(t.actions.getSnapshot().folderFailure).toBeNull();
    expect(t.actions.favorites.folders.has(key)).toBe(!held);
  });

  it("a folder star whose request got no answer says so; closing it clears it", async () => {
    const t = setup();
    await t.actions.load();
    t.client.addFavoriteFolder.mockImplementationOnce(() => Promise.reject(new Error("unreachable")));
    await t.actions.toggleFolderFavorite(ROOT, "doors/");
    expect(t.actions.getSnapshot().folderFailure?.text).toBe("Couldn't add to Favorites. The search service did not answer.");
    expect(t.actions.favorites.folders.has(key)).toBe(false);
    t.actions.clearFolderFailure();
    expect(t.actions.getSnapshot().folderFailure).toBeNull();
  });

  it.each([
    ["  Best doors ", "Best doors", "Best doors"],
    ["   ", "", null],
  ])("renaming to %j sends %j and shows %j", async (text, sent, shown) => {
    const t = setup({ folders: [{ library_root: ROOT, folder_path: "doors/", display_name: "Old" }] });
    await t.actions.load();
    await t.actions.renameFolderFavorite(ROOT, "doors/", text);
    expect(t.client.nameFavoriteFolder).toHaveBeenCalledWith(ROOT, "doors/", sent);
    expect(t.actions.favorites.folders.get(key)?.display_name).toBe(shown);
  });

  it("an unchanged name sends nothing; a refused one puts the old name back and says why beside it", async () => {
    const t = setup({ folders: [{ library_root: ROOT, folder_path: "doors/", display_name: "Old" }] });
    await t.actions.load();
    await t.actions.renameFolderFavorite(ROOT, "doors/", " Old ");
    expect(t.client.nameFavoriteFolder).not.toHaveBeenCalled();
    t.client.nameFavoriteFolder.mockImplementationOnce(() => refused("storage_failure: disk I/O error"));
    await t.actions.renameFolderFavorite(ROOT, "doors/", "New");
    expect(t.actions.favorites.folders.get(key)?.display_name).toBe("Old");
    expect(t.actions.getSnapshot().folderFailure).toEqual({
      key,
      what: "name",
      text: "Couldn't rename the favorite folder. Disk I/O error",
    });
    await t.actions.renameFolderFavorite(ROOT, "doors/", "New");
    expect(t.actions.getSnapshot().folderFailure).toBeNull();
  });
});

describe("collections", () => {
  it("create answers the new id after the favourites show it; a refusal says why and answers null", async () => {
    const t = setup();
    await t.actions.load();
    expect(await t.actions.createCollection(null, "Kits")).toBe(1);
    expect(t.actions.favorites.collections.get(1)?.name).toBe("Kits");
    t.refuse.add("createCollection");
    expect(await t.actions.createCollection(null, "Kits")).toBeNull();
    expect(t.setNotice).toHaveBeenCalledWith('A collection named "Kits" already exists there.');
  });

  it("a rename to the same name sends nothing", async () => {
    const t = setup({ collections: [{ id: 4, name: "Kits" }] });
    await t.actions.load();
    await t.actions.renameCollection(4, "Kits");
    expect(t.client.renameCollection).not.toHaveBeenCalled();
    await t.actions.renameCollection(4, "Sets");
    expect(t.client.renameCollection).toHaveBeenCalledWith(4, "Sets");
  });

  it("a delete that moved a sub-collection up under a new name says so", async () => {
    const t = setup({ collections: [{ id: 4, name: "Kits" }] });
    await t.actions.load();
    await t.actions.deleteCollection(4, "move_up");
    expect(t.client.deleteCollection).toHaveBeenCalledWith(4, "move_up");
    expect(t.setNotice).toHaveBeenCalledWith('Moved up as "Snares (2)": "Snares" was already taken there.');
  });

  it("adding 2 sounds and 1 folder counts 3 items; a refused add shows the reason, not a success", async () => {
    const t = setup({ collections: [{ id: 4, name: "Kits" }] });
    await t.actions.load();
    await t.actions.addToCollection(4, { files: ["/a.wav", "/b.wav"], folders: [{ library_root: ROOT, folder_path: "" }] });
    expect(t.showNotice).toHaveBeenLastCalledWith("Added 3 items to Kits", true);
    t.refuse.add("addCollectionItems");
    await t.actions.addToCollection(4, { files: ["/x"], folders: [] });
    expect(t.showNotice).toHaveBeenLastCalledWith("One of those sounds is no longer in the index. Nothing was added.", false);
    await t.actions.addToCollection(4, { files: [], folders: [] });
    expect(t.client.addCollectionItems).toHaveBeenCalledTimes(2);
  });
});
