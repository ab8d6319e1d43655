// The search bar bound to the search controller: query, example, blend, limit,
// property filters, scope, exclusion and filter chips, locks and shuffle; plus
// the audition counters and transfer progress the bar shows beside them.

import { useEffect, type RefObject } from "react";
import { traceSearchState } from "../lib/automationTrace";
import { libraryLabel, type PathDisplay } from "../lib/scopeHelpers";
import { MAX_EXCLUSIONS } from "../lib/scopeValidation";
import { scopeEntryKey } from "../lib/sidecarTypes";
import type { SearchController, SearchControllerState } from "../services/searchController";
import type { TransferProgress, TransferService } from "../services/transferService";
import { SearchBar } from "./SearchBar";

export interface MainSearchBarProps {
  s: SearchControllerState;
  search: SearchController;
  /** Searches by a dropped file's sound (once the sound model is ready). */
  searchByFile: (file: File) => void;
  pathDisplay: PathDisplay;
  scopeText: string | null;
  inputRef: RefObject<HTMLInputElement>;
  dropZoneRef: RefObject<HTMLDivElement>;
  heardCount: number;
  onClearHeard: () => void;
  fastPreview: boolean;
  onToggleFastPreview: () => void;
  selectionCount: number;
  transferProgress: TransferProgress | null;
  transfers: TransferService | null | undefined;
  fetchFileBytes: (fileId: number) => Promise<Response>;
}

export function MainSearchBar({ s, search, transfers, ...p }: MainSearchBarProps) {
  const exclusionChips = s.excludedScopes.map((entry) => ({
    key: scopeEntryKey(entry),
    label: libraryLabel(entry.library_root, p.pathDisplay.sourcePaths) + (entry.folder_path ? " › " + entry.folder_path : ""),
    onLift: () => search.includeFolder(entry),
  }));
  const { query, viewMode, loading, resultsGeneration } = s;
  useEffect(() => {
    traceSearchState({ query, viewMode, loading, resultsGeneration });
  }, [query, viewMode, loading, resultsGeneration]);
  return (
    <SearchBar
      query={s.query}
      onQueryChange={(q) => search.setQuery(q)}
      dropZoneRef={p.dropZoneRef}
      onAudioDrop={p.searchByFile}
      onClear={() => search.clearSearch()}
      loading={s.loading}
      isSearching={s.isSearching}
      audioFileName={s.audioFileName}
      audioEngineWarming={s.audioEngineWarming}
      searchError={s.error}
      resultLimit={s.resultLimit}
      onResultLimitChange={(n) => search.setResultLimit(n)}
      alpha={s.alpha}
      onAlphaChange={(a) => search.setAlpha(a)}
      inputRef={p.inputRef}
      scopeLabel={p.scopeText}
      onClearScope={() => search.setSelectedScope(null)}
      exclusionChips={exclusionChips}
      exclusionsAtCap={s.excludedScopes.length >= MAX_EXCLUSIONS}
      isLocked={s.isLocked}
      lockLabels={s.lockLabels}
      onPushLock={() => search.pushLock()}
      onPopLock={() => search.popLock()}
      onReleaseLock={() => search.releaseLock()}
      onJumpToLock={(i) => search.jumpToLock(i)}
      randomize={s.randomize}
      onToggleRandomize={() => search.toggleRandomize()}
      onReRoll={() => search.reRoll()}
      filters={s.filters}
      onFiltersChange={(f) => search.setFilters(f)}
      auditionedCount={p.heardCount}
      onClearAuditioned={p.onClearHeard}
      fastPreview={p.fastPreview}
      onToggleFastPreview={p.onToggleFastPreview}
      selectionCount={p.selectionCount}
      transferProgress={p.transferProgress}
      draggedRow={transfers ? () => transfers.draggedRow() : undefined}
      onDragActivity={transfers?.onDragActivity}
      fetchFileBytes={p.fetchFileBytes}
    />
  );
}
