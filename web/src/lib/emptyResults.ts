// The line the results pane shows while browsing an empty place: what to do
// next depends on whether the place is a collection, the favourites, a
// folder, or the whole library.

import type { ScopeRecord } from "./sidecarTypes";

export const EMPTY_COLLECTION_TEXT =
  "Nothing in this collection yet. Right-click a sound or a folder and choose Add to collection.";
export const EMPTY_FAVORITES_TEXT = "No favorites yet. Star sounds to collect them here.";
export const EMPTY_LOCATION_TEXT = "No files in this location.";
export const EMPTY_LIBRARY_TEXT = "No files indexed yet.";

export function emptyBrowseText(scope: ScopeRecord | null): string {
  if (!scope) return EMPTY_LIBRARY_TEXT;
  if (scope.favorites_only === true) {
    return typeof scope.collection_id === "number" ? EMPTY_COLLECTION_TEXT : EMPTY_FAVORITES_TEXT;
  }
  return EMPTY_LOCATION_TEXT;
}
