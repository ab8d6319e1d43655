// Keeps the search and the indexing chip in step with the library: the
// listing starts when the main screen first shows, follows disabled roots,
// the history setting and the sound model's readiness or absence, refreshes when a
// library gets its first files or an index run ends (or, too short for a poll to
// see, changed the count), and clears once after a repair. A stop asked for in
// the library panel shows as "stopping" until indexing has ended.

import { useEffect, useRef, useState } from "react";
import type { IndexIntegrityInfo } from "../components/IndexBanners";
import { repairEnded } from "../lib/appRootRules";
import type { LibraryStatus } from "../services/libraryService";
import type { SearchController } from "../services/searchController";

export interface LibraryFollowInputs {
  search: SearchController;
  status: LibraryStatus | null;
  modelReady: boolean;
  /** The sound-matching models are missing: their restore failed. */
  modelsUnavailable: boolean;
  scopeInHistory: boolean;
  /** The main screen shows; the first time it does, the listing starts. */
  mainShown: boolean;
}

export function useLibraryFollow({
  search,
  status,
  modelReady,
  modelsUnavailable,
  scopeInHistory,
  mainShown,
}: LibraryFollowInputs) {
  const [stopping, setStopping] = useState(false);

  const started = useRef(false);
  useEffect(() => {
    if (!mainShown || started.current) return;
    started.current = true;
    search.start();
  }, [search, mainShown]);

  const disabledRoots = status?.disabled_roots;
  useEffect(() => {
    search.setDisabledRoots(Array.isArray(disabledRoots) ? (disabledRoots as string[]) : []);
  }, [search, disabledRoots]);
  useEffect(() => search.setScopeInHistory(scopeInHistory), [search, scopeInHistory]);
  useEffect(() => {
    if (modelReady) search.clearAudioEngineWarming();
  }, [search, modelReady]);
  useEffect(() => search.setModelsUnavailable(modelsUnavailable), [search, modelsUnavailable]);

  const prevStatus = useRef<{ count: number; ingesting: boolean } | null>(null);
  useEffect(() => {
    const now = { count: Number(status?.file_count ?? 0), ingesting: status?.is_ingesting === true };
    const prev = prevStatus.current;
    prevStatus.current = now;
    if (!prev) return;
    // An index run no poll saw (the short scan that follows a located library) shows in the count.
    const ranUnseen = !prev.ingesting && !now.ingesting && prev.count !== now.count;
    if ((prev.count === 0 && now.count > 0) || (prev.ingesting && !now.ingesting) || ranUnseen) {
      if (!search.getSnapshot().isSearching) search.refreshBrowseInBackground();
    }
    if (!now.ingesting) setStopping(false);
  }, [search, status?.file_count, status?.is_ingesting]);

  // A finished repair may have changed the rows shown.
  const prevIntegrity = useRef<IndexIntegrityInfo["status"]>(undefined);
  useEffect(() => {
    const now = (status?.index_integrity as IndexIntegrityInfo | undefined)?.status;
    if (repairEnded(prevIntegrity.current, now)) search.clearSearch();
    prevIntegrity.current = now;
  }, [search, status?.index_integrity]);

  return { stopping, setStopping };
}
