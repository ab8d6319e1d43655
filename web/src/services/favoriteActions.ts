// The favourites and the collections as the page holds them, and every change
// the user makes to them. Stars, favourite folders and their names change at
// once and are undone when the service refuses, saying why where they were
// changed; collection requests answer
// with the user's texts and reload the favourites so the tree shows what the
// service holds. Every request goes through the search-service client.

import { collectionErrorText, addedText, movedUpText } from "../lib/collectionTree";
import {
  applyFavoriteSteps,
  applyFolderToggle,
  cleanFolderName,
  folderNameFailureText,
  inverseStep,
  planFavoriteToggle,
  planFolderToggle,
  revertFavoriteSteps,
  revertFolderToggle,
  starFailureText,
  withFolderEntry,
  withFolderName,
  type FavoriteStep,
} from "../lib/favoriteEdits";
import {
  emptyFavoritesState,
  favoriteFolderKey,
  favoritesFromReply,
  isFavorite,
  withStarEpoch,
  type FavoritesReply,
  type FavoritesState,
} from "../lib/scopeHelpers";
import { readFailureText, SERVICE_UNANSWERED_TEXT } from "../lib/serviceErrors";
import { createStore, type Store } from "../lib/store";
import type { ResultRow, ScopeEntry, ScopeRecord, SidecarEnvelope } from "../lib/sidecarTypes";

type Reply<T = unknown> = Promise<SidecarEnvelope<T>>;

/** The part of the search-service client the favourites use. */
export interface FavoritesClient {
  getFavorites(): Reply<FavoritesReply>;
  addFavorite(filePath: string): Reply;
  removeFavorite(filePath: string): Reply;
  addFavoriteFolder(libraryRoot: string, folderPath: string): Reply;
  removeFavoriteFolder(libraryRoot: string, folderPath: string): Reply;
  nameFavoriteFolder(libraryRoot: string, folderPath: string, displayName: string): Reply;
  addFavoriteExclusion(libraryRoot: string, relativePath: string): Reply;
  removeFavoriteExclusion(libraryRoot: string, relativePath: string): Reply;
  createCollection(name: string, parentId: number | null): Reply<{ collection: { id: number } }>;
  renameCollection(id: number, name: string): Reply;
  deleteCollection(id: number, children?: DeleteMode): Reply<{ renamed?: { from: string; to: string }[] }>;
  addCollectionItems(id: number, files: string[], folders: ScopeEntry[]): Reply;
  removeCollectionItems(id: number, files: string[], folders: ScopeEntry[]): Reply;
}

/** The rows shown, which a favourites view drops a sound from when it stops being a favourite. */
export interface FavoriteResults {
  getSnapshot(): { selectedScope: ScopeRecord | null; results: ResultRow[]; resultsGeneration: number };
  removeResultByPath(path: string): void;
  restoreResult(row: ResultRow, at?: { index: number; generation: number }): void;
}

export type DeleteMode = "move_up" | "delete_subtree";

export interface CollectionItems {
  files: string[];
  folders: ScopeEntry[];
}

export interface FavoritesView {
  favorites: FavoritesState;
  /** False until the first load attempt ended. */
  loaded: boolean;
  /** Why the last read of the favourites failed, for the user; null once one succeeds. */
  unread: string | null;
  /** Raised after every successful reload and folder change; the search controller watches it. */
  epoch: number;
  /** The sound whose star change the service did not save, and what its star says of it. */
  starFailure: StarFailure | null;
  /** The favourite folder whose star or name change the service did not save, and what it says of it. */
  folderFailure: FolderFailure | null;
}

export interface StarFailure {
  filePath: string;
  text: string;
}

export interface FolderFailure {
  /** The folder's favourite key (`favoriteFolderKey`). */
  key: string;
  /** What was not saved: the folder's star, or its name. */
  what: "star" | "name";
  text: string;
}

export interface FavoriteActionsDeps {
  client: FavoritesClient;
  results: FavoriteResults;
  /** The sidebar's notice line. */
  setNotice(message: string): void;
  /** The page's toast. */
  showNotice(message: string, ok: boolean): void;
}

/** A request's envelope, or null when it could not be sent. */
async function attempt<T>(call: () => Reply<T>): Promise<SidecarEnvelope<T> | null> {
  try {
    return await call();
  } catch {
    return null;
  }
}

export class FavoriteActions {
  private readonly deps: FavoriteActionsDeps;
  private view: FavoritesView = {
    favorites: emptyFavoritesState(),
    loaded: false,
    unread: null,
    epoch: 0,
    starFailure: null,
    folderFailure: null,
  };
  private readonly store = createStore<FavoritesView>(this.view);

  constructor(deps: FavoriteActionsDeps) {
    this.deps = deps;
  }

  readonly subscribe: Store<FavoritesView>["subscribe"] = (l) => this.store.subscribe(l);
  readonly getSnapshot = (): FavoritesView => this.store.getSnapshot();

  /** The newest state, including changes whose requests are still on their way. */
  get favorites(): FavoritesState {
    return this.view.favorites;
  }

  private set(patch: Partial<FavoritesView>): void {
    this.view = { ...this.view, ...patch };
    this.store.setState(this.view);
  }

  private setFavorites(favorites: FavoritesState, raiseEpoch = false): void {
    this.set({ favorites, epoch: raiseEpoch ? this.view.epoch + 1 : this.view.epoch });
  }

  private async read(): Promise<FavoritesState | null> {
    const env = await attempt(() => this.deps.client.getFavorites());
    // A list that could not be read is said to be so where it shows, never shown as empty.
    const unread = env?.success ? null : readFailureText(env?.error, SERVICE_UNANSWERED_TEXT);
    if (unread !== this.view.unread) this.set({ unread });
    return env?.success ? withStarEpoch(this.view.favorites, favoritesFromReply(env.data)) : null;
  }

  /** Reads the favourites; the first call ends the loading whether it succeeds or not. */
  async load(): Promise<boolean> {
    const next = await this.read();
    if (next) this.setFavorites(next);
    if (!this.view.loaded) this.set({ loaded: true });
    return next !== null;
  }

  /** Reads the favourites again and tells the search controller their content may have changed. */
  async reload(): Promise<boolean> {
    const next = await this.read();
    if (next) this.setFavorites(next, true);
    return next !== null;
  }

  // ---- sounds ---------------------------------------------------------------

  private send(step: FavoriteStep): Promise<SidecarEnvelope<unknown> | null> {
    const c = this.deps.client;
    switch (step.kind) {
      case "unstar":
        return attempt(() => c.removeFavorite(step.file_path));
      case "star":
        return attempt(() => c.addFavorite(step.file_path));
      case "exclude":
        return attempt(() => c.addFavoriteExclusion(step.library_root, step.relative_path));
      case "include":
        return attempt(() => c.removeFavoriteExclusion(step.library_root, step.relative_path));
    }
  }

  /** Stars or unstars a sound from its row, the preview panel or the F key. */
  readonly toggleFavorite = async (row: ResultRow): Promise<void> => {
    const before = this.view.favorites;
    const steps = planFavoriteToggle(row, before);
    if (steps.length === 0) return;
    // A new attempt: what an earlier one failed at no longer stands.
    this.set({ favorites: applyFavoriteSteps(before, steps), starFailure: null });

    // A favourites view no longer lists a sound that stopped being a favourite.
    let removed: { row: ResultRow; index: number; generation: number } | null = null;
    const shown = this.deps.results.getSnapshot();
    if (shown.selectedScope?.favorites_only === true && !isFavorite(row, this.view.favorites)) {
      const index = shown.results.findIndex((r) => r.file_path === row.file_path);
      if (index >= 0) {
        removed = { row: shown.results[index], index, generation: shown.resultsGeneration };
        this.deps.results.removeResultByPath(row.file_path);
      }
    }

    let sent = 0;
    let refusal: SidecarEnvelope<unknown> | null = null;
    for (const step of steps) {
      const env = await this.send(step);
      if (!env?.success) {
        refusal = env;
        break;
      }
      sent++;
    }
    if (sent === steps.length) return;

    // Undo what the service already took, newest first, so it ends where it began.
    for (let i = sent - 1; i >= 0; i--) await this.send(inverseStep(steps[i]));
    // The star shows what the service holds, and says why it did not change.
    this.set({
      favorites: revertFavoriteSteps(this.view.favorites, before, steps),
      starFailure: { filePath: row.file_path, text: starFailureText(!isFavorite(row, before), refusal ? (refusal.error ?? "") : null) },
    });
    if (removed) this.deps.results.restoreResult(removed.row, removed);
    await this.reload();
  };

  /** The star's failure stops standing: a repair made the index whole, or the user closed it. */
  readonly clearStarFailure = (): void => {
    if (this.view.starFailure) this.set({ starFailure: null });
  };

  // ---- favourite folders ------------------------------------------------------

  readonly toggleFolderFavorite = async (libraryRoot: string, folderPath: string): Promise<void> => {
    const t = planFolderToggle(this.view.favorites, libraryRoot, folderPath);
    // A new attempt: what an earlier one failed at no longer stands.
    this.set({ favorites: applyFolderToggle(this.view.favorites, t), folderFailure: null });
    const c = this.deps.client;
    const env = await attempt(() =>
      t.adding ? c.addFavoriteFolder(libraryRoot, folderPath) : c.removeFavoriteFolder(libraryRoot, folderPath),
    );
    if (env?.success) {
      this.set({ epoch: this.view.epoch + 1 });
      return;
    }
    // The star shows what the service holds, and says why it did not change.
    this.set({
      favorites: revertFolderToggle(this.view.favorites, t),
      folderFailure: { key: t.key, what: "star", text: starFailureText(t.adding, env ? (env.error ?? "") : null) },
    });
    await this.reload();
  };

  readonly renameFolderFavorite = async (libraryRoot: string, folderPath: string, text: string): Promise<void> => {
    const key = favoriteFolderKey(libraryRoot, folderPath);
    const entry = this.view.favorites.folders.get(key);
    if (!entry) return;
    const name = cleanFolderName(text);
    if (name === (entry.display_name ?? "")) return;
    this.set({ favorites: withFolderName(this.view.favorites, key, name), folderFailure: null });
    const env = await attempt(() => this.deps.client.nameFavoriteFolder(libraryRoot, folderPath, name));
    if (env?.success) return;
    this.set({
      favorites: withFolderEntry(this.view.favorites, key, entry),
      folderFailure: { key, what: "name", text: folderNameFailureText(env ? (env.error ?? "") : null) },
    });
  };

  /** The folder's failure stops standing: a repair made the index whole, or the user closed it. */
  readonly clearFolderFailure = (): void => {
    if (this.view.folderFailure) this.set({ folderFailure: null });
  };

  // ---- collections ------------------------------------------------------------

  /** Creates a collection; answers its id, or null when the service refused (the notice says why). */
  readonly createCollection = async (parentId: number | null, name: string): Promise<number | null> => {
    const env = await attempt(() => this.deps.client.createCollection(name, parentId));
    if (!env?.success) {
      this.deps.setNotice(collectionErrorText(env?.error, name));
      return null;
    }
    await this.reload();
    return env.data?.collection?.id ?? null;
  };

  readonly renameCollection = async (id: number, name: string): Promise<void> => {
    if (this.view.favorites.collections.get(id)?.name === name) return;
    const env = await attempt(() => this.deps.client.renameCollection(id, name));
    if (!env?.success) this.deps.setNotice(collectionErrorText(env?.error, name));
    await this.reload();
  };

  readonly deleteCollection = async (id: number, mode?: DeleteMode): Promise<void> => {
    const env = await attempt(() => this.deps.client.deleteCollection(id, mode));
    if (!env?.success) this.deps.setNotice(collectionErrorText(env?.error));
    else {
      const moved = movedUpText(env.data?.renamed);
      if (moved) this.deps.setNotice(moved);
    }
    await this.reload();
  };

  readonly addToCollection = async (id: number, items: CollectionItems): Promise<void> => {
    if (items.files.length === 0 && items.folders.length === 0) return;
    const env = await attempt(() => this.deps.client.addCollectionItems(id, items.files, items.folders));
    if (!env?.success) this.deps.showNotice(collectionErrorText(env?.error), false);
    else {
      const name = this.view.favorites.collections.get(id)?.name;
      this.deps.showNotice(addedText(items.files.length, items.folders.length, name), true);
    }
    await this.reload();
  };

  readonly removeFromCollection = async (id: number, items: CollectionItems): Promise<void> => {
    const env = await attempt(() => this.deps.client.removeCollectionItems(id, items.files, items.folders));
    if (!env?.success) this.deps.showNotice(collectionErrorText(env?.error), false);
    await this.reload();
  };
}
