// The results pane: the scrolling list with its empty-state lines and foot,
// paging by scrolling while browsing, and the row-zoom control floating over it.

import { useRef, type RefObject } from "react";
import type { Density } from "../lib/appRootRules";
import { emptyBrowseText } from "../lib/emptyResults";
import { hasActiveFilters } from "../lib/propertyFilters";
import { scrollLoadsMore } from "../lib/resultsPaging";
import type { SearchController, SearchControllerState } from "../services/searchController";
import { ResultsList, type ResultsListProps } from "./ResultsList";
import { RowZoomControl } from "./RowZoomControl";

export type ResultsPaneSearch = Pick<
  SearchControllerState,
  | "results"
  | "loading"
  | "isSearching"
  | "filters"
  | "query"
  | "alpha"
  | "selectedScope"
  | "hasMore"
  | "browseTotal"
  | "error"
>;

export interface ResultsPaneProps {
  s: ResultsPaneSearch;
  search: Pick<SearchController, "loadMore" | "setFilters" | "setAlpha">;
  /** The scope's label; none for the whole library. */
  scopeText: string | null;
  scrollRef: RefObject<HTMLDivElement>;
  density: Density;
  onStepDensity: (step: -1 | 1) => void;
  /** Everything else the list shows and reports. */
  list: Omit<ResultsListProps, "results" | "isBrowsing" | "scrollContainerRef" | "density">;
}

export function ResultsPane({ s, search, scopeText, scrollRef, density, onStepDensity, list }: ResultsPaneProps) {
  const paneRef = useRef<HTMLDivElement>(null);
  const onScroll = (e: React.UIEvent<HTMLDivElement>) => {
    if (scrollLoadsMore(e.currentTarget, s.isSearching)) search.loadMore();
  };
  // A list that could not be read says why in its place, never that there is nothing.
  const unread = s.results.length === 0 && !s.loading && s.error ? s.error : null;
  const noRows = s.results.length === 0 && !s.loading && !unread;
  const filtersOn = hasActiveFilters(s.filters);
  const inScope = scopeText ? " in " + scopeText : "";

  return (
    <div className="sonvex-results-pane" ref={paneRef}>
      <div className="sonvex-results-scroll" ref={scrollRef} onScroll={onScroll} data-testid="results-scroll">
        {unread && (
          <div className="sonvex-empty is-error" role="alert">
            {unread}
          </div>
        )}
        {noRows && filtersOn && (
          <div className="sonvex-empty">
            No {s.isSearching ? "results" : "files"} match the current filters{inScope}.
            <button type="button" className="sonvex-text-button" onClick={() => search.setFilters(null)}>
              Clear filters
            </button>
          </div>
        )}
        {noRows && !filtersOn && s.isSearching && (
          <div className="sonvex-empty">
            No results found{inScope}.
            {s.query !== "" && s.alpha < 1 && (
              <button type="button" className="sonvex-text-button" onClick={() => search.setAlpha(1)}>
                Try sonic search
              </button>
            )}
          </div>
        )}
        {noRows && !filtersOn && !s.isSearching && (
          <div className="sonvex-empty">{emptyBrowseText(s.selectedScope)}</div>
        )}
        <ResultsList
          results={s.results}
          isBrowsing={!s.isSearching}
          scrollContainerRef={scrollRef}
          density={density}
          {...list}
        />
        {s.isSearching && s.results.length > 0 && (
          <div className="sonvex-results-foot">
            <span className="font-mono">
              {s.results.length} results{inScope}
            </span>
            {s.hasMore && (
              <button type="button" className="sonvex-text-button" disabled={s.loading} onClick={() => search.loadMore()}>
                {s.loading ? "Loading..." : "Load More"}
              </button>
            )}
          </div>
        )}
        {!s.isSearching && s.browseTotal > s.results.length && (
          <div className="sonvex-results-foot font-mono">
            Showing {s.results.length.toLocaleString()} of {s.browseTotal.toLocaleString()} files
          </div>
        )}
      </div>
      <RowZoomControl density={density} onStep={onStepDensity} paneRef={paneRef} />
    </div>
  );
}
