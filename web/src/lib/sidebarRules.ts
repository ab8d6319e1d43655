// Rules of the library sidebar: folder trees from the service's listing, why
// a folder may not be chosen, what a click or a modifier-click makes of the
// scope, which rows show selected, the favourite folder entries, the folder
// menu's first entry and where menus open. Pure.

import {
  displayFolderPath,
  lastPathComponent,
  scopeEntries,
  type FavoriteFolder,
  type PathDisplay,
} from "./scopeHelpers";
import { exclusionsFull, findBlocker, MAX_EXCLUSIONS } from "./scopeValidation";
import { scopeEntryKey, type ScopeEntry, type ScopeRecord } from "./sidecarTypes";

// ---------------------------------------------------------------------------
// Folder trees

export interface FolderNode {
  name: string;
  /** Segments from the library root, each followed by "/". */
  relativePath: string;
  displayPath: string;
  children: FolderNode[];
}

export interface LibraryListing {
  path: string;
  folders: string[];
}

/** The folder tree of one library, nodes in the order they were first met. */
export function buildFolderTree(folders: string[], sep: PathDisplay["sep"]): FolderNode[] {
  const top: FolderNode[] = [];
  for (const folder of folders) {
    const segments = folder.replace(/\/$/, "").split("/").filter((s) => s !== "");
    let level = top;
    let rel = "";
    for (const name of segments) {
      rel += name + "/";
      let node = level.find((n) => n.name === name);
      if (!node) {
        node = { name, relativePath: rel, displayPath: sep === "/" ? rel : displayFolderPath(rel, sep), children: [] };
        level.push(node);
      }
      level = node.children;
    }
  }
  return top;
}

/** The nodes of a tree below a folder (the whole tree for an empty folder path). */
export function subtreeAt(tree: FolderNode[], folderPath: string): FolderNode[] {
  const segments = folderPath.replace(/\/$/, "").split("/").filter((s) => s !== "");
  let level = tree;
  for (const name of segments) {
    const node = level.find((n) => n.name === name);
    if (!node) return [];
    level = node.children;
  }
  return level;
}

// ---------------------------------------------------------------------------
// Refusals

export interface Refusal {
  kind: "disabled" | "excluded";
  blocker: ScopeEntry;
  message: string;
}

/** Why a library or folder may not be chosen, or null when it may. */
export function refusalFor(
  pair: ScopeEntry,
  exclusions: ScopeEntry[],
  disabledRoots: string[],
  libraryName: (root: string) => string,
): Refusal | null {
  if (disabledRoots.includes(pair.library_root)) {
    return {
      kind: "disabled",
      blocker: { library_root: pair.library_root },
      message: `Can't scope to a disabled library. Enable ${libraryName(pair.library_root)} first.`,
    };
  }
  const blocker = findBlocker(exclusions, pair);
  if (!blocker) return null;
  return {
    kind: "excluded",
    blocker,
    message: `Can't scope to an excluded folder. Include ${blockerName(blocker, libraryName)} again first.`,
  };
}

function blockerName(blocker: ScopeEntry, libraryName: (root: string) => string): string {
  return blocker.folder_path ? lastPathComponent(blocker.folder_path) : libraryName(blocker.library_root);
}

/** The first entry of a library or folder menu: include the blocker, the cap line, or exclude. */
export type FolderMenuHead =
  | { kind: "include"; text: string; blocker: ScopeEntry }
  | { kind: "full"; text: string; title: string }
  | { kind: "exclude"; text: string };

export function folderMenuHead(
  pair: ScopeEntry,
  exclusions: ScopeEntry[],
  libraryName: (root: string) => string,
): FolderMenuHead {
  const blocker = findBlocker(exclusions, pair);
  if (blocker) {
    const self = scopeEntryKey(blocker) === scopeEntryKey(pair);
    return {
      kind: "include",
      text: self ? "Include again" : `Include ${blockerName(blocker, libraryName)} again`,
      blocker,
    };
  }
  if (exclusionsFull(exclusions)) {
    return {
      kind: "full",
      text: `Exclusion limit reached (${MAX_EXCLUSIONS})`,
      title: `Remove one of the ${MAX_EXCLUSIONS} current exclusions first, or disable the whole library.`,
    };
  }
  return { kind: "exclude", text: "Exclude from search" };
}

// ---------------------------------------------------------------------------
// Selecting

/** The scope of one pair alone; a whole library carries no folder path. */
export function pairScope(pair: ScopeEntry, favorites: boolean): ScopeRecord {
  const out: ScopeRecord = { library_root: pair.library_root };
  if (pair.folder_path) out.folder_path = pair.folder_path;
  if (favorites) out.favorites_only = true;
  return out;
}

/** Whether a scope is of the kind a tree works with: plain, or favourites with a library. */
function treeKind(scope: ScopeRecord | null, favorites: boolean): boolean {
  if (!scope) return false;
  return favorites ? scope.favorites_only === true && !!scope.library_root : scope.favorites_only !== true;
}

/** What choosing a pair in the library tree (or, with `favorites`, the favourites tree) makes the scope. */
export function scopeAfterPick(
  current: ScopeRecord | null,
  pair: ScopeEntry,
  modifier: boolean,
  favorites: boolean,
): ScopeRecord | null {
  const key = scopeEntryKey(pair);
  const sameKind = treeKind(current, favorites);
  if (!modifier || !sameKind) {
    const entries = current && sameKind ? scopeEntries(current) : [];
    if (!modifier && entries.length === 1 && scopeEntryKey(entries[0]) === key) return null;
    return pairScope(pair, favorites);
  }
  const entries = scopeEntries(current!);
  const kept = entries.filter((e) => scopeEntryKey(e) !== key);
  const next = kept.length === entries.length ? [...entries, pair] : kept;
  if (next.length === 0) return null;
  const out = pairScope(next[0], favorites);
  if (next.length >= 2) out.scopes = next.map((e) => (e.folder_path ? e : { library_root: e.library_root }));
  return out;
}

/** Whether a row of the library tree (or the favourites tree) shows as chosen. */
export function pairSelected(scope: ScopeRecord | null, pair: ScopeEntry, favorites: boolean): boolean {
  if (!scope || !treeKind(scope, favorites)) return false;
  const key = scopeEntryKey(pair);
  return scopeEntries(scope).some((e) => scopeEntryKey(e) === key);
}

export function isCollectionScope(scope: ScopeRecord | null): boolean {
  return !!scope && scope.favorites_only === true && typeof scope.collection_id === "number";
}

export function isAllFavoritesScope(scope: ScopeRecord | null): boolean {
  return (
    !!scope &&
    scope.favorites_only === true &&
    !scope.library_root &&
    typeof scope.collection_id !== "number" &&
    !(scope.scopes && scope.scopes.length > 0)
  );
}

/** The row that clears the scope. */
export function showAllText(scope: ScopeRecord): string {
  const n = scopeEntries(scope).length;
  return n >= 2 ? `← Show all files (${n} folders selected)` : "← Show all files";
}

// ---------------------------------------------------------------------------
// Favourite folders

export interface FavoriteFolderEntry extends FavoriteFolder {
  key: string;
  label: string;
  physicalLabel: string;
}

/** The favourite folders as the sidebar lists them, by label in the locale's order. */
export function favoriteFolderEntries(
  folders: ReadonlyMap<string, FavoriteFolder>,
  libraryName: (root: string) => string,
  sep: PathDisplay["sep"],
): FavoriteFolderEntry[] {
  const out: FavoriteFolderEntry[] = [];
  for (const [key, f] of folders) {
    const physicalLabel = folderPhysicalLabel(f.library_root, f.folder_path, libraryName, sep);
    out.push({ ...f, key, physicalLabel, label: f.display_name || physicalLabel });
  }
  return out.sort((a, b) => a.label.localeCompare(b.label));
}

/** A library's name, followed for a folder by " › " and the folder in display form. */
export function folderPhysicalLabel(
  root: string,
  folderPath: string,
  libraryName: (root: string) => string,
  sep: PathDisplay["sep"],
): string {
  const lib = libraryName(root);
  return folderPath ? `${lib} › ${displayFolderPath(folderPath, sep)}` : lib;
}

// ---------------------------------------------------------------------------
// Expansion keys and menu placement

export const FAVORITES_SECTION_KEY = "__fav_section__";
export const collectionExpansionKey = (id: number) => `coll:${id}`;
export const favoriteRowExpansionKey = (root: string, folderPath: string) => JSON.stringify([true, root, folderPath]);

/** Where a menu opened at the pointer goes so that it keeps room to the right and below. */
export function menuOrigin(
  x: number,
  y: number,
  win: { width: number; height: number },
  keep: { right: number; bottom: number },
): { x: number; y: number } {
  return { x: Math.max(0, Math.min(x, win.width - keep.right)), y: Math.max(0, Math.min(y, win.height - keep.bottom)) };
}

export const FOLDER_MENU_ROOM = { right: 190, bottom: 60 };
export const favoritesMenuRoom = (withCollections: boolean) =>
  withCollections ? { right: 210, bottom: 220 } : { right: 150, bottom: 60 };
export const favoritesMenuWidth = (withCollections: boolean) => (withCollections ? 200 : 130);
