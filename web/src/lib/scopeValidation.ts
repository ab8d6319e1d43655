// Pure rules for scopes and exclusions: containment, blockers, the scope that
// may still be searched, exclusion edits with their cap, and comparisons.

import { favoriteFolderKey, scopeEntries, type FavoritesState } from "./scopeHelpers";
import { ALL_FAVORITES_SCOPE, scopeEntryKey, type ScopeEntry, type ScopeRecord } from "./sidecarTypes";

export const MAX_EXCLUSIONS = 200;
/** How deep collection trees are followed; guards against parent loops. */
export const MAX_COLLECTION_DEPTH = 64;

/** Favourite folders and collection ids, known once the favourites have loaded. */
export interface FavoritesScopeIndex {
  folders: ScopeEntry[];
  collectionIds: Set<number>;
}

export function allFavoritesScope(): ScopeRecord {
  return { ...ALL_FAVORITES_SCOPE };
}

/** Folder path prepared for comparison: forward slashes, trailing slash, A-Z lowered. */
function preparedFolder(path: string | undefined): string {
  let p = (path ?? "").replace(/\\/g, "/");
  if (!p.endsWith("/")) p += "/";
  return p.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

/**
 * Whether entry a lies inside entry b. An empty folder path means the whole
 * library, exactly like an absent one.
 */
export function scopeContains(a: ScopeEntry, b: ScopeEntry): boolean {
  if (a.library_root !== b.library_root) return false;
  if (!b.folder_path) return true;
  const pa = preparedFolder(a.folder_path);
  const pb = preparedFolder(b.folder_path);
  return pa.startsWith(pb) || pa.startsWith(pb.replace(/\//g, "\\"));
}

/** The entry of the list that blocks an entry: the same key, else the widest container. */
export function findBlocker(list: ScopeEntry[], entry: ScopeEntry): ScopeEntry | null {
  const key = scopeEntryKey(entry);
  const same = list.find((e) => scopeEntryKey(e) === key);
  if (same) return same;
  let best: ScopeEntry | null = null;
  let bestLen = Infinity;
  for (const e of list) {
    if (!scopeContains(entry, e)) continue;
    const len = e.folder_path ? preparedFolder(e.folder_path).length : 0;
    if (len < bestLen) {
      best = e;
      bestLen = len;
    }
  }
  return best;
}

function rebuild(survivors: ScopeEntry[], favoritesOnly: boolean): ScopeRecord {
  const first = survivors[0];
  const out: ScopeRecord = { library_root: first.library_root };
  if (first.folder_path !== undefined) out.folder_path = first.folder_path;
  if (favoritesOnly) out.favorites_only = true;
  if (survivors.length >= 2) out.scopes = survivors;
  return out;
}

function isAllFavorites(scope: ScopeRecord): boolean {
  return !scope.library_root && !(scope.scopes && scope.scopes.length > 0);
}

function favoritesStage(scope: ScopeRecord, index: FavoritesScopeIndex): ScopeRecord {
  if (typeof scope.collection_id === "number") {
    return index.collectionIds.has(scope.collection_id) ? scope : allFavoritesScope();
  }
  if (isAllFavorites(scope)) return scope;
  const entries = scopeEntries(scope);
  const survivors = entries.filter((e) => index.folders.some((f) => scopeContains(e, f)));
  if (survivors.length === entries.length) return scope;
  if (survivors.length === 0) return allFavoritesScope();
  return rebuild(survivors, true);
}

function blockingStage(scope: ScopeRecord, blockers: ScopeEntry[]): ScopeRecord | null {
  const fav = scope.favorites_only === true;
  if (fav && !scope.library_root) return scope;
  const entries = scopeEntries(scope);
  const survivors = entries.filter((e) => findBlocker(blockers, e) === null);
  if (survivors.length === entries.length) return scope;
  if (survivors.length === 0) return fav ? allFavoritesScope() : null;
  return rebuild(survivors, fav);
}

/**
 * The scope that may still be searched after exclusions, disabled libraries and
 * favourites changes; null means the whole library. An unchanged scope comes
 * back as the same object.
 */
export function effectiveScope(
  scope: ScopeRecord | null | undefined,
  exclusions: ScopeEntry[],
  disabledRoots: string[],
  favoritesIndex: FavoritesScopeIndex | null | undefined,
): ScopeRecord | null {
  if (!scope) return null;
  let s = scope;
  if (s.favorites_only === true && favoritesIndex) s = favoritesStage(s, favoritesIndex);
  const blockers = [...exclusions, ...disabledRoots.map((r) => ({ library_root: r }))];
  return blockingStage(s, blockers);
}

// ---------------------------------------------------------------------------
// Exclusion list edits

export function addExclusions(list: ScopeEntry[], added: ScopeEntry[]): ScopeEntry[] {
  let out = [...list];
  for (const n of added) {
    const key = scopeEntryKey(n);
    // Children of a newly excluded folder are covered by it.
    out = out.filter((e) => scopeEntryKey(e) !== key && !scopeContains(e, n));
    if (out.length >= MAX_EXCLUSIONS) continue;
    if (out.some((e) => scopeContains(n, e))) continue;
    out.push(n);
  }
  return out;
}

/** Removes only the same entry: a folder excluded through its parent stays excluded. */
export function removeExclusion(list: ScopeEntry[], entry: ScopeEntry): ScopeEntry[] {
  const key = scopeEntryKey(entry);
  return list.filter((e) => scopeEntryKey(e) !== key);
}

export function exclusionsFull(list: ScopeEntry[]): boolean {
  return list.length >= MAX_EXCLUSIONS;
}

export function exclusionSignature(list: ScopeEntry[]): string {
  return list.map(scopeEntryKey).sort().join("|");
}

// ---------------------------------------------------------------------------
// Comparisons

export function scopesEqual(a: ScopeRecord | null | undefined, b: ScopeRecord | null | undefined): boolean {
  if (a === b) return true;
  if (!a || !b) return false;
  if ((a.favorites_only === true) !== (b.favorites_only === true)) return false;
  if ((a.collection_id ?? null) !== (b.collection_id ?? null)) return false;
  const ka = scopeEntries(a).map(scopeEntryKey).sort();
  const kb = scopeEntries(b).map(scopeEntryKey).sort();
  return ka.length === kb.length && ka.every((k, i) => k === kb[i]);
}

/** The index of favourite folders and collections, or null before the favourites load. */
export function favoritesScopeIndex(fav: FavoritesState): FavoritesScopeIndex | null {
  if (!fav.loaded) return null;
  return {
    folders: [...fav.folders.values()].map((f) => ({ library_root: f.library_root, folder_path: f.folder_path })),
    collectionIds: new Set(fav.collections.keys()),
  };
}

export function favoritesIndexSignature(index: FavoritesScopeIndex | null | undefined): string {
  if (!index) return "";
  const folders = index.folders.map(scopeEntryKey).sort().join(",");
  const ids = [...index.collectionIds].sort((x, y) => x - y).join(",");
  return `f[${folders}]c[${ids}]`;
}

/** Changes whenever the content behind a favourites scope changes. */
export function favoritesSignature(scope: ScopeRecord | null | undefined, fav: FavoritesState): string {
  if (!scope || scope.favorites_only !== true) return "";
  if (typeof scope.collection_id === "number") {
    const files: string[] = [];
    const keys: string[] = [];
    let level = [scope.collection_id];
    const seen = new Set<number>();
    for (let depth = 0; depth <= MAX_COLLECTION_DEPTH && level.length > 0; depth++) {
      const next: number[] = [];
      for (const id of level) {
        if (seen.has(id)) continue;
        seen.add(id);
        const c = fav.collections.get(id);
        if (!c) continue;
        files.push(...c.files);
        for (const f of c.folders) keys.push(favoriteFolderKey(f.library_root, f.folder_path));
        for (const x of c.excluded) keys.push(JSON.stringify(["x", id, x.library_root, x.relative_path]));
        for (const child of fav.collections.values()) if (child.parent_id === id) next.push(child.id);
      }
      level = next;
    }
    return JSON.stringify(["c", scope.collection_id, files.sort(), keys.sort()]);
  }
  return JSON.stringify(["f", [...fav.folders.keys()].sort(), fav.starEpoch ?? 0]);
}

