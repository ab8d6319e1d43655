// The search part of the key dispatcher's context: what the search shows and
// the actions its shortcuts take.

import type { MutableRefObject } from "react";
import { hasActiveFilters } from "../lib/propertyFilters";
import type { SearchController, SearchControllerState } from "../services/searchController";
import type { DispatchContext } from "./keyboardDispatcher";

export type SearchKeys = Pick<
  DispatchContext,
  | "searching"
  | "scoped"
  | "filtered"
  | "hasMore"
  | "loading"
  | "randomize"
  | "goBack"
  | "goForward"
  | "pushLock"
  | "exampleShown"
  | "popLock"
  | "releaseLock"
  | "loadMore"
  | "clearSearch"
  | "clearScopeAndFilters"
  | "toggleRandomize"
  | "reRoll"
  | "setMode"
  | "clearFilters"
>;

/**
 * `rememberedBlend` keeps the last blend between pure keyword and pure sonic
 * search, so the hybrid shortcut returns to it.
 */
export function searchKeys(
  search: SearchController,
  s: SearchControllerState,
  rememberedBlend: MutableRefObject<number>,
): SearchKeys {
  return {
    searching: s.isSearching || s.isLocked,
    scoped: s.selectedScope !== null,
    filtered: hasActiveFilters(s.filters),
    hasMore: s.hasMore,
    loading: s.loading,
    randomize: s.randomize,
    exampleShown: s.viewMode === "audio",
    goBack: () => search.goBack(),
    goForward: () => search.goForward(),
    pushLock: () => search.pushLock(),
    popLock: () => search.popLock(),
    releaseLock: () => search.releaseLock(),
    loadMore: () => search.loadMore(),
    clearSearch: () => search.clearSearch(),
    clearScopeAndFilters: () => {
      if (s.selectedScope) search.setSelectedScope(null);
      if (hasActiveFilters(s.filters)) search.setFilters(null);
    },
    toggleRandomize: () => search.toggleRandomize(),
    reRoll: () => search.reRoll(),
    setMode: (mode) => {
      if (s.viewMode === "audio") return;
      if (s.alpha > 0 && s.alpha < 1) rememberedBlend.current = s.alpha;
      search.setAlpha(mode === "keyword" ? 0 : mode === "sonic" ? 1 : rememberedBlend.current);
    },
    clearFilters: () => search.setFilters(null),
  };
}
