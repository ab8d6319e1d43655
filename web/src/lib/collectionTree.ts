// Walks of the collection tree (children, descendants, paths, the flattened
// picker list, which collections hold a sound), the local edits applied when a
// sound or folder stops being a favourite, and the texts of collection
// operations. Pure. Every walk visits a collection once and stops 64 levels
// deep, so a parent loop in the data cannot hang the page.

import { MAX_COLLECTION_NAME, type Collection } from "./scopeHelpers";
import { MAX_COLLECTION_DEPTH } from "./scopeValidation";
import { serviceErrorCode } from "./serviceErrors";

/** Deepest a collection may be nested (a top-level collection has depth 1). */
export const MAX_COLLECTION_NESTING = 16;

export type Collections = ReadonlyMap<number, Collection>;

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

/** Collections directly under a parent (null: the top level), by name, ties by id. */
export function childCollections(cols: Collections, parent: number | null): Collection[] {
  const out: Collection[] = [];
  for (const c of cols.values()) if ((c.parent_id ?? null) === parent) out.push(c);
  return out.sort((a, b) => collator.compare(a.name, b.name) || a.id - b.id);
}

/** The id itself and every collection below it, depth first; nothing for an unknown id. */
export function descendantIds(cols: Collections, id: number): number[] {
  if (!cols.has(id)) return [];
  const out: number[] = [];
  const seen = new Set<number>();
  const walk = (at: number, depth: number) => {
    if (seen.has(at)) return;
    seen.add(at);
    out.push(at);
    if (depth >= MAX_COLLECTION_DEPTH) return;
    for (const child of childCollections(cols, at)) walk(child.id, depth + 1);
  };
  walk(id, 0);
  return out;
}

/** Names from the top-level ancestor down to the collection (at most 65). */
export function collectionPath(cols: Collections, id: number): string[] {
  const names: string[] = [];
  const seen = new Set<number>();
  let cur = cols.get(id);
  while (cur && !seen.has(cur.id) && names.length <= MAX_COLLECTION_DEPTH) {
    seen.add(cur.id);
    names.unshift(cur.name);
    cur = cur.parent_id === null ? undefined : cols.get(cur.parent_id);
  }
  return names;
}

export function collectionDepth(cols: Collections, id: number): number {
  return collectionPath(cols, id).length;
}

/** Whether another level may be created inside the collection. */
export function canNestInside(cols: Collections, id: number): boolean {
  return collectionDepth(cols, id) < MAX_COLLECTION_NESTING;
}

export interface FlatCollection {
  id: number;
  label: string;
  depth: number;
}

/** The whole tree in picker order: depth first from the top, children in name order. */
export function flattenCollections(cols: Collections): FlatCollection[] {
  const out: FlatCollection[] = [];
  const seen = new Set<number>();
  const walk = (parent: number | null, depth: number, names: string[]) => {
    if (depth > MAX_COLLECTION_DEPTH + 1) return;
    for (const c of childCollections(cols, parent)) {
      if (seen.has(c.id)) continue;
      seen.add(c.id);
      const path = [...names, c.name];
      out.push({ id: c.id, label: path.join(" › "), depth });
      walk(c.id, depth + 1, path);
    }
  };
  walk(null, 1, []);
  return out;
}

const lowerAZ = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

/** Whether a filed folder (empty: the whole library) takes in a relative file path. */
export function folderTakesIn(folderPath: string, relativePath: string): boolean {
  if (folderPath === "") return true;
  let prefix = lowerAZ(folderPath.replace(/\\/g, "/"));
  if (!prefix.endsWith("/")) prefix += "/";
  const rel = lowerAZ(relativePath);
  return rel.startsWith(prefix) || rel.startsWith(prefix.replace(/\//g, "\\"));
}

export interface SoundRef {
  file_path: string;
  library_root?: string | null;
  relative_path?: string | null;
}

/** Whether one collection holds a sound directly or through a filed folder it is not excluded from. */
export function collectionHolds(c: Collection, sound: SoundRef): boolean {
  if (c.files.includes(sound.file_path)) return true;
  const root = sound.library_root;
  if (!root) return false;
  const rel = (sound.relative_path ?? "").replace(/\\/g, "/");
  if (c.excluded.some((x) => x.library_root === root && x.relative_path === rel)) return false;
  return c.folders.some((f) => f.library_root === root && folderTakesIn(f.folder_path, rel));
}

/** The collections below (and including) `id` that hold the sound. */
export function collectionsHolding(cols: Collections, id: number, sound: SoundRef): number[] {
  return descendantIds(cols, id).filter((cid) => collectionHolds(cols.get(cid)!, sound));
}

/** The collections with a file path taken out of every file list (unchanged ones kept as they are). */
export function withoutFileInCollections(cols: Collections, path: string): Map<number, Collection> {
  const out = new Map(cols);
  for (const [id, c] of cols) {
    if (c.files.includes(path)) out.set(id, { ...c, files: c.files.filter((f) => f !== path) });
  }
  return out;
}

/** The collections with a filed folder taken out of every folder list. */
export function withoutFolderInCollections(
  cols: Collections,
  libraryRoot: string,
  folderPath: string,
): Map<number, Collection> {
  const out = new Map(cols);
  const same = (f: { library_root: string; folder_path: string }) =>
    f.library_root === libraryRoot && f.folder_path === folderPath;
  for (const [id, c] of cols) {
    if (c.folders.some(same)) out.set(id, { ...c, folders: c.folders.filter((f) => !same(f)) });
  }
  return out;
}

// ---------------------------------------------------------------------------
// Names and texts

/** A name as it will be stored: trimmed, 1 to 120 characters; null when it is not usable. */
export function cleanCollectionName(text: string): string | null {
  const t = text.trim();
  return t.length >= 1 && t.length <= MAX_COLLECTION_NAME ? t : null;
}

export const COLLECTION_FAILED_TEXT = "Couldn't update the collection.";

/** The user's text for a failed collection request (the error word before the first ":" decides). */
export function collectionErrorText(error: string | null | undefined, name?: string | null): string {
  switch (serviceErrorCode(error)) {
    case "collection_name_taken":
      return name
        ? `A collection named "${name}" already exists there.`
        : "A collection with that name already exists there.";
    case "collection_name_invalid":
      return `A collection name needs 1 to ${MAX_COLLECTION_NAME} characters.`;
    case "collection_too_deep":
      return `Collections nest at most ${MAX_COLLECTION_NESTING} levels.`;
    case "collection_not_found":
      return "That collection no longer exists.";
    case "unknown_file":
      return "One of those sounds is no longer in the index. Nothing was added.";
    default:
      return COLLECTION_FAILED_TEXT;
  }
}

const counted = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

/** The success toast of an add: sounds, folders, or all items when both kinds went in. */
export function addedText(files: number, folders: number, collectionName: string | null | undefined): string {
  const what =
    files > 0 && folders > 0 ? `${files + folders} items` : folders > 0 ? counted(folders, "folder") : counted(files, "sound");
  return `Added ${what} to ${collectionName ?? "the collection"}`;
}

/** What a delete that moved sub-collections up had to rename, or null when nothing was renamed. */
export function movedUpText(renamed: { from: string; to: string }[] | null | undefined): string | null {
  if (!renamed || renamed.length === 0) return null;
  if (renamed.length === 1) {
    return `Moved up as "${renamed[0].to}": "${renamed[0].from}" was already taken there.`;
  }
  return `${renamed.length} sub-collections were renamed to fit beside their new siblings.`;
}

/** The question asked before deleting a collection with sub-collections. */
export function deleteQuestion(name: string, directChildren: number): string {
  const word = directChildren === 1 ? " sub-collection" : " sub-collections";
  return `Delete "${name}" and its ${directChildren}${word}?`;
}

export interface RemoveEntry {
  id: number;
  text: string;
  files: string[];
}

/**
 * The row menu's removals in a collection view: one per collection of the
 * viewed subtree that holds some of the menu's sounds, with those sounds.
 */
export function removeEntries(cols: Collections, viewedId: number, sounds: SoundRef[]): RemoveEntry[] {
  const out: RemoveEntry[] = [];
  for (const id of descendantIds(cols, viewedId)) {
    const c = cols.get(id)!;
    const files = sounds.filter((s) => collectionHolds(c, s)).map((s) => s.file_path);
    if (files.length === 0) continue;
    const text = sounds.length === 1 ? `Remove from ${c.name}` : `Remove ${files.length} from ${c.name}`;
    out.push({ id, text, files });
  }
  return out;
}
