// Shared display and favourites rules: keys of favourite folders and
// exclusions, the favourites state, library and scope labels, display paths,
// time formats, the indexing-progress line and popup-menu placement. Pure.

import { scopeEntryKey, type ResultRow, type ScopeEntry, type ScopeRecord } from "./sidecarTypes";

export { scopeEntryKey };

export const MAX_COLLECTION_NAME = 120;

// ---------------------------------------------------------------------------
// Keys

export function favoriteFolderKey(libraryRoot: string, folderPath: string | undefined | null): string {
  return JSON.stringify([libraryRoot, folderPath ?? ""]);
}

export function exclusionKey(libraryRoot: string, relativePath: string): string {
  return JSON.stringify([libraryRoot, relativePath.replace(/\\/g, "/")]);
}

/** A text that is equal for two scopes exactly when they describe the same scope. */
export function scopeSignature(scope: ScopeRecord | null | undefined): string {
  if (!scope) return "";
  const parts: unknown[] = [scope.favorites_only === true, scope.library_root, scope.folder_path ?? ""];
  if (scope.scopes && scope.scopes.length > 0) {
    parts.push(
      scope.scopes
        .map((e) => [e.library_root, e.folder_path ?? ""])
        .sort((a, b) => (JSON.stringify(a) < JSON.stringify(b) ? -1 : JSON.stringify(a) > JSON.stringify(b) ? 1 : 0)),
    );
  }
  if (typeof scope.collection_id === "number") parts.push(["collection", scope.collection_id]);
  return JSON.stringify(parts);
}

// ---------------------------------------------------------------------------
// Favourites state

export interface FavoriteFolder {
  library_root: string;
  folder_path: string;
  display_name: string | null;
}

export interface Collection {
  id: number;
  name: string;
  parent_id: number | null;
  files: string[];
  folders: { library_root: string; folder_path: string }[];
  excluded: { library_root: string; relative_path: string }[];
}

export interface FavoritesState {
  filePaths: Set<string>;
  folders: Map<string, FavoriteFolder>;
  exclusionKeys: Set<string>;
  collections: Map<number, Collection>;
  loaded: boolean;
  starEpoch?: number;
}

export function emptyFavoritesState(): FavoritesState {
  return { filePaths: new Set(), folders: new Map(), exclusionKeys: new Set(), collections: new Map(), loaded: false };
}

/** The favourites reply as the service sends it; every list may be missing. */
export interface FavoritesReply {
  paths?: string[];
  folders?: { library_root: string; folder_path?: string | null; display_name?: string | null }[];
  exclusions?: { library_root: string; relative_path: string }[];
  collections?: {
    id: number;
    name: string;
    parent_id?: number | null;
    files?: string[];
    folders?: { library_root: string; folder_path?: string | null }[];
    excluded?: { library_root: string; relative_path: string }[];
  }[];
}

export function favoritesFromReply(data: FavoritesReply | null | undefined): FavoritesState {
  const state = emptyFavoritesState();
  state.loaded = true;
  for (const p of data?.paths ?? []) state.filePaths.add(p);
  for (const f of data?.folders ?? []) {
    const folder_path = f.folder_path ?? "";
    state.folders.set(favoriteFolderKey(f.library_root, folder_path), {
      library_root: f.library_root,
      folder_path,
      display_name: f.display_name ?? null,
    });
  }
  for (const x of data?.exclusions ?? []) state.exclusionKeys.add(exclusionKey(x.library_root, x.relative_path));
  for (const c of data?.collections ?? []) {
    state.collections.set(c.id, {
      id: c.id,
      name: c.name,
      parent_id: c.parent_id ?? null,
      files: [...(c.files ?? [])],
      folders: (c.folders ?? []).map((f) => ({ library_root: f.library_root, folder_path: f.folder_path ?? "" })),
      excluded: (c.excluded ?? []).map((x) => ({
        library_root: x.library_root,
        relative_path: x.relative_path.replace(/\\/g, "/"),
      })),
    });
  }
  return state;
}

/** Carries the star epoch over, raising it when the favourites grew. */
export function withStarEpoch(prev: FavoritesState, next: FavoritesState): FavoritesState {
  const epoch = prev.starEpoch ?? 0;
  let grew = false;
  if (prev.loaded) {
    for (const p of next.filePaths) {
      if (!prev.filePaths.has(p)) {
        grew = true;
        break;
      }
    }
    if (!grew) {
      for (const k of prev.exclusionKeys) {
        if (!next.exclusionKeys.has(k)) {
          grew = true;
          break;
        }
      }
    }
  }
  return { ...next, starEpoch: grew ? epoch + 1 : epoch };
}

const slashes = (p: string) => p.replace(/\\/g, "/");

/**
 * Whether a row lies in one of the favourite folders. The folder must match
 * whole path segments: a favourite "Drums" does not take in "Drums2/kick.wav".
 */
export function inFavoriteFolder(row: Pick<ResultRow, "library_root" | "relative_path">, folders: Map<string, FavoriteFolder>): boolean {
  if (!row.library_root || folders.size === 0) return false;
  const rel = slashes(row.relative_path ?? "");
  for (const f of folders.values()) {
    if (f.library_root !== row.library_root) continue;
    const folder = slashes(f.folder_path).replace(/\/+$/, "");
    if (folder === "") return true;
    if (rel.startsWith(folder + "/")) return true;
  }
  return false;
}

export function isFavorite(row: Pick<ResultRow, "file_path" | "library_root" | "relative_path">, fav: FavoritesState): boolean {
  if (fav.filePaths.has(row.file_path)) return true;
  if (row.library_root && fav.exclusionKeys.has(exclusionKey(row.library_root, row.relative_path ?? ""))) return false;
  return inFavoriteFolder(row, fav.folders);
}

export function isFavoriteFolder(libraryRoot: string, folderPath: string | undefined | null, folders: Map<string, FavoriteFolder>): boolean {
  return folders.has(favoriteFolderKey(libraryRoot, folderPath));
}

// ---------------------------------------------------------------------------
// Labels and paths

export interface PathDisplay {
  sourcePaths: Record<string, string>;
  sep: "/" | "\\";
}

/** The platform's path separator for display. */
export function platformSeparator(platform: string, userAgent: string): "/" | "\\" {
  return platform.startsWith("Win") || userAgent.includes("Windows") ? "\\" : "/";
}

export function lastPathComponent(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const i = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return i >= 0 ? trimmed.slice(i + 1) : trimmed;
}

export function libraryLabel(root: string, sourcePaths?: Record<string, string> | null): string {
  const shown = sourcePaths?.[root] ?? root;
  const drive = /^([A-Za-z]):[\\/]*$/.exec(shown);
  if (drive) return `${drive[1].toUpperCase()}:\\`;
  const last = lastPathComponent(shown);
  return last === "" ? shown : last;
}

/** Labels for all roots; later roots sharing an earlier root's folder name are numbered. */
export function libraryLabels(roots: string[], sourcePaths?: Record<string, string> | null): Map<string, string> {
  const out = new Map<string, string>();
  const seen = new Map<string, number>();
  for (const root of roots) {
    if (out.has(root)) continue;
    const plain = libraryLabel(root);
    const n = (seen.get(plain) ?? 0) + 1;
    seen.set(plain, n);
    const label = libraryLabel(root, sourcePaths);
    out.set(root, n >= 2 ? `${label} (Library${String(n).padStart(2, "0")})` : label);
  }
  return out;
}

export function libraryLabelAmong(root: string, allRoots: string[], sourcePaths?: Record<string, string> | null): string {
  return libraryLabels(allRoots, sourcePaths).get(root) ?? libraryLabel(root, sourcePaths);
}

export function scopeEntries(scope: ScopeRecord): ScopeEntry[] {
  if (scope.scopes && scope.scopes.length > 0) return scope.scopes;
  return [{ library_root: scope.library_root, folder_path: scope.folder_path }];
}

export function folderLabel(entry: ScopeEntry, labels: Map<string, string>, sourcePaths?: Record<string, string> | null): string {
  if (!entry.folder_path) return labels.get(entry.library_root) ?? libraryLabel(entry.library_root, sourcePaths);
  return lastPathComponent(entry.folder_path.replace(/\/$/, ""));
}

export function displayFolderPath(path: string, sep: string): string {
  const p = path.endsWith("/") ? path.slice(0, -1) : path;
  return sep === "\\" ? p.replace(/\//g, "\\") : p;
}

/** Joins for display; never doubles a separator the prefix already ends with. */
export function joinDisplayPath(prefix: string, relativePath: string, sep: string): string {
  const rel = displayFolderPath(relativePath, sep);
  if (prefix === "") return rel;
  if (prefix.endsWith(sep)) return prefix + rel;
  return prefix + sep + rel;
}

export function scopeLabel(
  scope: ScopeRecord | null | undefined,
  roots: string[],
  display: PathDisplay,
  favoriteFolders: Map<string, FavoriteFolder>,
  collections: Map<number, Collection>,
): string | null {
  if (!scope) return null;
  const labels = libraryLabels(roots, display.sourcePaths);
  const libLabel = (root: string) => labels.get(root) ?? libraryLabel(root, display.sourcePaths);
  const entries = scopeEntries(scope);
  const many = entries.length > 1;
  if (scope.favorites_only === true) {
    if (typeof scope.collection_id === "number") {
      const names: string[] = [];
      const visited = new Set<number>();
      let cur = collections.get(scope.collection_id);
      if (!cur) return "Favorites";
      while (cur && !visited.has(cur.id)) {
        visited.add(cur.id);
        names.unshift(cur.name);
        cur = cur.parent_id === null ? undefined : collections.get(cur.parent_id);
      }
      return `Favorites › ${names.join(" › ")}`;
    }
    if (many) {
      const names = entries.map(
        (e) =>
          favoriteFolders.get(favoriteFolderKey(e.library_root, e.folder_path))?.display_name ||
          folderLabel(e, labels, display.sourcePaths),
      );
      return `Favorites · ${entries.length} folders: ${names.join(", ")}`;
    }
    if (!scope.library_root) return "Favorites";
    const named = favoriteFolders.get(favoriteFolderKey(scope.library_root, scope.folder_path))?.display_name;
    if (named) return `Favorites › ${named}`;
    const base = `Favorites › ${libLabel(scope.library_root)}`;
    return scope.folder_path ? `${base} › ${displayFolderPath(scope.folder_path, display.sep)}` : base;
  }
  if (many) {
    return `${entries.length} folders: ${entries.map((e) => folderLabel(e, labels, display.sourcePaths)).join(", ")}`;
  }
  const base = libLabel(scope.library_root);
  return scope.folder_path ? `${base} › ${displayFolderPath(scope.folder_path, display.sep)}` : base;
}

// ---------------------------------------------------------------------------
// Times (seconds in)

const pad = (n: number, width: number) => String(n).padStart(width, "0");
const safe = (s: number) => (Number.isFinite(s) && s > 0 ? s : 0);

export function shortTime(seconds: number): string {
  const s = safe(seconds);
  if (s >= 1) return `${Math.floor(s / 60)}:${pad(Math.floor(s % 60), 2)}`;
  const tenths = Math.round(s * 10);
  return tenths >= 10 ? "0:01" : `0:00.${tenths}`;
}

export function longTime(seconds: number): string {
  const ms = Math.round(safe(seconds) * 1000);
  return `${Math.floor(ms / 60000)}:${pad(Math.floor(ms / 1000) % 60, 2)}.${pad(ms % 1000, 3)}`;
}

export function rulerTime(seconds: number): string {
  const s = safe(seconds);
  let m = Math.floor(s / 60);
  let rest = Math.round((s - m * 60) * 100) / 100;
  if (rest >= 60) {
    m += 1;
    rest -= 60;
  }
  const secText = Number.isInteger(rest) ? pad(rest, 2) : rest.toFixed(1).padStart(4, "0");
  return `${m}:${secText}`;
}

// ---------------------------------------------------------------------------
// Indexing progress

export interface IndexingProgress {
  stage?: string;
  stage_label?: string;
  stage_filename?: string | null;
  current?: number;
  total?: number;
  eta_seconds?: number | null;
}

export function etaText(seconds: number | null | undefined): string {
  if (typeof seconds !== "number" || !(seconds > 0)) return "";
  if (seconds < 60) return `~${Math.round(seconds)}s remaining`;
  const total = Math.round(seconds);
  return `~${Math.floor(total / 60)}m ${pad(total % 60, 2)}s remaining`;
}

export function progressParts(p: IndexingProgress): { label: string; filename: string | null; counters: string | null } {
  const label = p.stage_label ?? "";
  const filename = p.stage_filename ? p.stage_filename : null;
  if (!filename) return { label, filename: null, counters: null };
  const eta = etaText(p.eta_seconds);
  const counters = `${p.current ?? 0}/${p.total ?? 0}${eta ? `  ${eta}` : ""}`;
  return { label, filename, counters };
}

export function progressLine(p: IndexingProgress): string {
  const parts = progressParts(p);
  return parts.filename ? `${parts.label} ${parts.filename}  ${parts.counters}` : parts.label;
}

// ---------------------------------------------------------------------------
// Popup menu placement

export const MENU_DEFAULT_WIDTH = 220;
export const MENU_EDGE_MARGIN = 4;
export const MENU_MAX_HEIGHT_FRACTION = 0.7;

/** Tallest a menu may be before it scrolls. */
export function menuMaxHeight(windowHeight: number): number {
  return Math.floor(windowHeight * MENU_MAX_HEIGHT_FRACTION);
}

/** Moves a menu opened at (x, y) so that it stays 4 px inside the window on every side. */
export function placeMenu(
  menu: { x: number; y: number; width: number; height: number },
  win: { width: number; height: number },
): { left: number; top: number } {
  const clamp = (pos: number, size: number, room: number) =>
    Math.max(MENU_EDGE_MARGIN, Math.min(pos, room - size - MENU_EDGE_MARGIN));
  return { left: clamp(menu.x, menu.width, win.width), top: clamp(menu.y, menu.height, win.height) };
}
