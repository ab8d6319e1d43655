// Optimistic edits of the favourites state: what toggling a sound's star
// means (stars and favourite-folder exclusions), the same change applied at
// once to the local state, and its exact undo when the service refuses it.
// The undo touches only the keys the edit changed, so a second edit made
// while the first was on its way survives the first one's failure. Pure.

import { withoutFileInCollections, withoutFolderInCollections } from "./collectionTree";
import {
  exclusionKey,
  favoriteFolderKey,
  inFavoriteFolder,
  type Collection,
  type FavoriteFolder,
  type FavoritesState,
} from "./scopeHelpers";
import { INDEX_DAMAGED_TEXT, isIndexDamaged, serviceErrorText, SERVICE_UNANSWERED_TEXT } from "./serviceErrors";
import type { ResultRow } from "./sidecarTypes";

/** One request of a sound's toggle, in the order they are sent. */
export type FavoriteStep =
  | { kind: "unstar"; file_path: string }
  | { kind: "star"; file_path: string }
  | { kind: "exclude"; library_root: string; relative_path: string }
  | { kind: "include"; library_root: string; relative_path: string };

const STEP_ORDER: FavoriteStep["kind"][] = ["unstar", "star", "exclude", "include"];

type SoundRow = Pick<ResultRow, "file_path" | "library_root" | "relative_path">;

const relPath = (row: SoundRow) => (row.relative_path ?? "").replace(/\\/g, "/");

/**
 * The requests that flip whether a sound counts as a favourite. A favourited
 * sound loses its star and, inside a favourite folder, gains an exclusion; a
 * sound that is not one loses its exclusion and gains a star unless its folder
 * already makes it a favourite. Empty for a row without a file path.
 */
export function planFavoriteToggle(row: SoundRow, fav: FavoritesState): FavoriteStep[] {
  if (!row.file_path) return [];
  const starred = fav.filePaths.has(row.file_path);
  const hasKey = !!row.library_root && !!row.relative_path;
  const excluded = hasKey && fav.exclusionKeys.has(exclusionKey(row.library_root, relPath(row)));
  const inFolder = inFavoriteFolder(row, fav.folders);
  const favourited = starred || (!excluded && inFolder);
  const steps: FavoriteStep[] = [];
  if (favourited) {
    if (starred) steps.push({ kind: "unstar", file_path: row.file_path });
    if (inFolder && hasKey && !excluded) {
      steps.push({ kind: "exclude", library_root: row.library_root, relative_path: relPath(row) });
    }
  } else {
    if (excluded) steps.push({ kind: "include", library_root: row.library_root, relative_path: relPath(row) });
    if (!inFolder) steps.push({ kind: "star", file_path: row.file_path });
  }
  return steps.sort((a, b) => STEP_ORDER.indexOf(a.kind) - STEP_ORDER.indexOf(b.kind));
}

/** The request that undoes a step already accepted by the service. */
export function inverseStep(step: FavoriteStep): FavoriteStep {
  switch (step.kind) {
    case "unstar":
      return { kind: "star", file_path: step.file_path };
    case "star":
      return { kind: "unstar", file_path: step.file_path };
    case "exclude":
      return { ...step, kind: "include" };
    case "include":
      return { ...step, kind: "exclude" };
  }
}

/** The state with the steps applied; an unstarred path also leaves every collection's file list. */
export function applyFavoriteSteps(fav: FavoritesState, steps: FavoriteStep[]): FavoritesState {
  const filePaths = new Set(fav.filePaths);
  const exclusionKeys = new Set(fav.exclusionKeys);
  let collections: Map<number, Collection> = fav.collections;
  for (const s of steps) {
    if (s.kind === "star") filePaths.add(s.file_path);
    else if (s.kind === "unstar") {
      filePaths.delete(s.file_path);
      collections = withoutFileInCollections(collections, s.file_path);
    } else if (s.kind === "exclude") exclusionKeys.add(exclusionKey(s.library_root, s.relative_path));
    else exclusionKeys.delete(exclusionKey(s.library_root, s.relative_path));
  }
  return { ...fav, filePaths, exclusionKeys, collections };
}

/**
 * Undoes `steps` in `current`, back to what `before` held for exactly those
 * keys: the star, the exclusion, and the path in each collection that lost it
 * (put back at its old place). Everything else in `current` is kept.
 */
export function revertFavoriteSteps(
  current: FavoritesState,
  before: FavoritesState,
  steps: FavoriteStep[],
): FavoritesState {
  const filePaths = new Set(current.filePaths);
  const exclusionKeys = new Set(current.exclusionKeys);
  let collections: Map<number, Collection> = current.collections;
  for (const s of steps) {
    if (s.kind === "star" || s.kind === "unstar") {
      if (before.filePaths.has(s.file_path)) filePaths.add(s.file_path);
      else filePaths.delete(s.file_path);
      if (s.kind === "unstar") collections = restoreFileInCollections(collections, before.collections, s.file_path);
    } else {
      const key = exclusionKey(s.library_root, s.relative_path);
      if (before.exclusionKeys.has(key)) exclusionKeys.add(key);
      else exclusionKeys.delete(key);
    }
  }
  return { ...current, filePaths, exclusionKeys, collections };
}

function restoreFileInCollections(
  cols: Map<number, Collection>,
  before: ReadonlyMap<number, Collection>,
  path: string,
): Map<number, Collection> {
  let out = cols;
  for (const [id, old] of before) {
    const at = old.files.indexOf(path);
    const now = out.get(id);
    if (at < 0 || !now || now.files.includes(path)) continue;
    if (out === cols) out = new Map(cols);
    const files = [...now.files];
    files.splice(Math.min(at, files.length), 0, path);
    out.set(id, { ...now, files });
  }
  return out;
}

// ---------------------------------------------------------------------------
// Favourite folders

export interface FolderToggle {
  key: string;
  library_root: string;
  folder_path: string;
  /** True when the toggle adds the folder. */
  adding: boolean;
  /** The entry it had before a removal. */
  previous: FavoriteFolder | null;
  /** Collections that filed the folder before a removal, with the folder's place in each. */
  filedIn: { id: number; index: number }[];
}

export function planFolderToggle(fav: FavoritesState, libraryRoot: string, folderPath: string): FolderToggle {
  const key = favoriteFolderKey(libraryRoot, folderPath);
  const previous = fav.folders.get(key) ?? null;
  const filedIn: { id: number; index: number }[] = [];
  if (previous) {
    for (const c of fav.collections.values()) {
      const index = c.folders.findIndex((f) => f.library_root === libraryRoot && f.folder_path === folderPath);
      if (index >= 0) filedIn.push({ id: c.id, index });
    }
  }
  return { key, library_root: libraryRoot, folder_path: folderPath, adding: previous === null, previous, filedIn };
}

export function applyFolderToggle(fav: FavoritesState, t: FolderToggle): FavoritesState {
  const folders = new Map(fav.folders);
  if (t.adding) {
    folders.set(t.key, { library_root: t.library_root, folder_path: t.folder_path, display_name: null });
    return { ...fav, folders };
  }
  folders.delete(t.key);
  return { ...fav, folders, collections: withoutFolderInCollections(fav.collections, t.library_root, t.folder_path) };
}

/** Undoes one folder toggle in the state as it is now: that key only, and the collections it left. */
export function revertFolderToggle(current: FavoritesState, t: FolderToggle): FavoritesState {
  const folders = new Map(current.folders);
  if (t.adding) {
    folders.delete(t.key);
    return { ...current, folders };
  }
  if (t.previous) folders.set(t.key, t.previous);
  let collections = current.collections;
  for (const { id, index } of t.filedIn) {
    const c = collections.get(id);
    if (!c || c.folders.some((f) => f.library_root === t.library_root && f.folder_path === t.folder_path)) continue;
    if (collections === current.collections) collections = new Map(collections);
    const list = [...c.folders];
    list.splice(Math.min(index, list.length), 0, { library_root: t.library_root, folder_path: t.folder_path });
    collections.set(id, { ...c, folders: list });
  }
  return { ...current, folders, collections };
}

/** A favourite folder's display name as the service keeps it: trimmed, empty for none. */
export function cleanFolderName(text: string): string {
  return text.trim();
}

export function withFolderName(fav: FavoritesState, key: string, name: string): FavoritesState {
  const entry = fav.folders.get(key);
  if (!entry) return fav;
  const folders = new Map(fav.folders);
  folders.set(key, { ...entry, display_name: name === "" ? null : name });
  return { ...fav, folders };
}

/** Puts a folder's earlier entry back, if it is still a favourite. */
export function withFolderEntry(fav: FavoritesState, key: string, entry: FavoriteFolder): FavoritesState {
  if (!fav.folders.has(key)) return fav;
  const folders = new Map(fav.folders);
  folders.set(key, entry);
  return { ...fav, folders };
}

/** Why the service did not save a favourite's change, in the user's words: its refusal, or null when the request got no answer. */
function notSavedReason(error: string | null | undefined): string {
  if (error === null || error === undefined) return SERVICE_UNANSWERED_TEXT;
  if (isIndexDamaged(error)) return INDEX_DAMAGED_TEXT;
  return serviceErrorText(error) || "The search service did not say why.";
}

/**
 * What a star (a sound's or a folder's) says when its change could not be saved: which change, and
 * why in the user's words. `error` is the service's refusal, or null when the request got no answer.
 */
export function starFailureText(adding: boolean, error: string | null | undefined): string {
  return (adding ? "Couldn't add to Favorites. " : "Couldn't remove from Favorites. ") + notSavedReason(error);
}

/** What a favourite folder's name says when the service did not save it, and why. */
export function folderNameFailureText(error: string | null | undefined): string {
  return "Couldn't rename the favorite folder. " + notSavedReason(error);
}
