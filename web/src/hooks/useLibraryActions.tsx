// The root's action layer for the library, the favourites and the
// collections: builds the plain cores once, keeps the search controller fed
// with the favourites, loads them when the service is ready, re-probes files
// whose source did not answer, keeps the sidebar's notice honest, opens the
// row menu and builds the library location banners.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { HostBridge } from "../bridge";
import { unmountedMountPoints } from "../bridge/hostQueries";
import { pickFolder } from "../bridge/pluginCommands";
import { MissingFolderPrompt, RelocatedNotice } from "../components/LibraryBanners";
import type { RowMenuState } from "../components/RowContextMenu";
import type { SidebarActions } from "../components/sidebarContext";
import { repairEnded, type IndexIntegrity } from "../lib/appRootRules";
import { promptedRoots } from "../lib/libraryBanners";
import { selectedRowsInOrder, selectionMembers, type Selection } from "../lib/resultRows";
import { libraryLabelAmong, scopeEntries } from "../lib/scopeHelpers";
import { refusalFor } from "../lib/sidebarRules";
import { scopeEntryKey, type ResultRow } from "../lib/sidecarTypes";
import { FavoriteActions } from "../services/favoriteActions";
import { LibraryActions } from "../services/libraryActions";
import type { LibraryServiceState, RemovalNotice } from "../services/libraryService";
import { ScopeNotice } from "../services/scopeNotice";
import type { SearchControllerState } from "../services/searchController";
import { UnavailableSources } from "../services/unavailableSources";
import type { AppServices } from "./appServices";
import { useStore } from "./useStore";

export const ROW_MENU_STALE_TEXT = "The selection changed - right-click again";

export interface LibraryActionInputs {
  services: AppServices;
  bridge: HostBridge;
  removal: RemovalNotice;
  showNotice: (message: string, ok: boolean) => void;
  lib: LibraryServiceState;
  s: Pick<SearchControllerState, "selectedScope" | "excludedScopes">;
  /** The newest selection and rows, for the row menu. */
  live: { readonly current: { selection: Selection; results: ResultRow[] } };
}

const roots = (v: unknown): string[] => (Array.isArray(v) ? (v as string[]) : []);


export function useLibraryActions({ services, bridge, removal, showNotice, lib, s, live }: LibraryActionInputs) {
  const { client, library, search } = services;
  const status = lib.status;
  const nameRef = useRef((root: string) => root);
  nameRef.current = (root: string) => libraryLabelAmong(root, lib.paths, lib.pathDisplay.sourcePaths);

  const [cores] = useState(() => {
    const notice = new ScopeNotice();
    const favorites = new FavoriteActions({ client, results: search, setNotice: notice.show, showNotice });
    const libraries = new LibraryActions({
      client,
      library,
      search,
      readFavorites: () => favorites.load(),
      removal,
      pickFolder: () => pickFolder(bridge.invoke),
      promptText: (message) => (typeof window.prompt === "function" ? window.prompt(message) : null),
      libraryName: (root) => nameRef.current(root),
      setNotice: notice.show,
    });
    const sources = new UnavailableSources({ probe: (id) => client.probeFileReadable(id) });
    return { notice, favorites, libraries, sources };
  });
  const { notice, favorites, libraries, sources } = cores;
  const fav = useStore(favorites);
  const scopeNotice = useStore(notice);
  const located = useStore(libraries);
  const unavailable = useStore(sources);

  // The favourites load once the service answers; the controller sees them only after that.
  const asked = useRef(false);
  useEffect(() => {
    if (!lib.sidecarReady || asked.current) return;
    asked.current = true;
    void favorites.load();
  }, [lib.sidecarReady, favorites]);
  useEffect(() => {
    if (fav.loaded) search.setFavorites(fav.favorites, fav.epoch);
  }, [search, fav]);
  // A repair builds the index anew with what could be read of the favourites: they are read again.
  const integrity = (status?.index_integrity as IndexIntegrity | null | undefined)?.status;
  const integrityBefore = useRef(integrity);
  useEffect(() => {
    const before = integrityBefore.current;
    integrityBefore.current = integrity;
    if (!repairEnded(before, integrity)) return;
    // What a star or a folder's name could not save for the damage is no longer the case.
    favorites.clearStarFailure();
    favorites.clearFolderFailure();
    void favorites.reload();
  }, [integrity, favorites]);

  const offlineRoots = roots(status?.offline_roots);
  const disabledRoots = roots(status?.disabled_roots);
  const offlineKey = offlineRoots.join("\n");
  useEffect(() => {
    void sources.reprobe(offlineKey === "" ? [] : offlineKey.split("\n"));
  }, [sources, status, offlineKey]);

  // A refusal notice goes once its folder may be chosen again.
  const disabledKey = disabledRoots.join("\n");
  useEffect(() => {
    const disabled = disabledKey === "" ? [] : disabledKey.split("\n");
    notice.recheck((pair) => refusalFor(pair, s.excludedScopes, disabled, nameRef.current));
  }, [notice, s.excludedScopes, disabledKey, lib.paths, lib.pathDisplay]);

  // ---- the row menu
  const [rowMenu, setRowMenu] = useState<RowMenuState | null>(null);
  const onRowContextMenu = useCallback(
    (row: ResultRow, e: React.MouseEvent) => {
      const { selection, results } = live.current;
      const ids = selectionMembers(selection);
      let rows = [row];
      if (ids.has(row.id) && ids.size > 1) {
        const ordered = selectedRowsInOrder(ids, results);
        if (ordered === "stale") {
          showNotice(ROW_MENU_STALE_TEXT, false);
          return;
        }
        if (ordered) rows = ordered;
      }
      setRowMenu({ x: e.clientX, y: e.clientY, rows });
    },
    [live, showNotice],
  );

  const closeRowMenu = useCallback(() => setRowMenu(null), []);

  /** The exclude shortcut: leave the scoped folders out, or let the folder blocking a refusal back in. */
  const excludeScope = useCallback(() => {
    const scope = search.getSnapshot().selectedScope;
    if (scope && scope.favorites_only !== true && scope.library_root) {
      const entries = scopeEntries(scope);
      search.setSelectedScope(null);
      search.excludeFolders(entries);
      return;
    }
    const blocked = notice.getSnapshot()?.blocked;
    if (blocked?.kind === "excluded") {
      search.includeFolder(blocked.blocker);
      notice.clear();
    }
  }, [search, notice]);

  const sidebarActions: SidebarActions = useMemo(
    () => ({
      onSelectScope: (scope) => {
        notice.clear();
        search.setSelectedScope(scope);
      },
      onScopeRefused: notice.refused,
      onToggleFolderFavorite: (root, folder) => void favorites.toggleFolderFavorite(root, folder),
      onRenameFolderFavorite: (root, folder, name) => void favorites.renameFolderFavorite(root, folder, name),
      onCloseFolderFailure: favorites.clearFolderFailure,
      onExcludeFolder: (entry) => search.excludeFolders([entry]),
      onIncludeFolder: (entry) => search.includeFolder(entry),
      onSetLibraryEnabled: (root, enabled) => void libraries.setLibraryEnabled(root, enabled),
      onCreateCollection: favorites.createCollection,
      onRenameCollection: (id, name) => void favorites.renameCollection(id, name),
      onDeleteCollection: (id, mode) => void favorites.deleteCollection(id, mode),
      onAddToCollection: (id, items) => void favorites.addToCollection(id, items),
      onRemoveFromCollection: (id, items) => void favorites.removeFromCollection(id, items),
    }),
    [notice, search, favorites, libraries],
  );

  // ---- the library location banners
  const busy = status?.is_ingesting === true;
  const prompted = promptedRoots(offlineRoots, roots(status?.ignored_roots), located.dismissed);
  // Asked again whenever the set of missing libraries changes: a share may have been unmounted meanwhile.
  // A prompt is an alert that a screen reader speaks as it appears, so inside the host each waits for
  // the answer that decides its heading and is announced once, as "Not mounted:" or "Not found:".
  const [unmounted, setUnmounted] = useState<{ points: string[]; answeredFor: string[] }>({ points: [], answeredFor: [] });
  const promptedKey = prompted.join("\n");
  const insideHost = bridge.isInsideHost();
  useEffect(() => {
    if (promptedKey === "" || !insideHost) return;
    let current = true;
    void unmountedMountPoints(bridge.invoke).then(
      (points) => current && setUnmounted({ points, answeredFor: promptedKey.split("\n") }),
    );
    return () => {
      current = false;
    };
  }, [bridge, insideHost, promptedKey]);
  const announced = insideHost ? prompted.filter((root) => unmounted.answeredFor.includes(root)) : prompted;
  const shown = (root: string) => lib.pathDisplay.sourcePaths[root] ?? root;
  const relocation = located.relocation;
  const banner: ReactNode =
    announced.length > 0 || relocation ? (
      <div className="sonvex-location-banners">
        {announced.map((root) => (
          <MissingFolderPrompt
            key={root}
            root={root}
            displayName={nameRef.current(root)}
            shownPath={shown(root)}
            unmountedPoints={unmounted.points}
            disabled={busy}
            onLocate={libraries.locate}
            onForceLast={libraries.forceLast}
            onIgnore={(r) => libraries.setIgnored(r, true)}
            onDismiss={libraries.dismissOffline}
          />
        ))}
        {relocation && (
          <RelocatedNotice
            root={relocation.root}
            displayName={nameRef.current(relocation.root)}
            shownPath={shown(relocation.root)}
            checked={relocation.checked}
            changed={relocation.changed}
            disabled={busy}
            onRefresh={() => void libraries.refreshFingerprints()}
            onDismiss={libraries.dismissRelocation}
          />
        )}
      </div>
    ) : null;

  return {
    favorites: fav,
    favoriteActions: favorites,
    libraryActions: libraries,
    sidebarActions,
    notice: scopeNotice?.message ?? null,
    blockedKey: scopeNotice?.blocked ? scopeEntryKey(scopeNotice.blocked.pair) : null,
    banner,
    unavailable,
    markUnavailable: sources.markUnavailable,
    markAvailable: sources.markAvailable,
    rowMenu,
    closeRowMenu,
    onRowContextMenu,
    excludeScope,
    onToggleFavorite: favorites.toggleFavorite,
    offlineRoots,
    disabledRoots,
  };
}

export type LibraryActionsHandle = ReturnType<typeof useLibraryActions>;
