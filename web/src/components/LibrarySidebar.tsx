// The left column of the main screen: the libraries as folder trees and the
// Favorites with their collections and favourite folders, where the user
// chooses what browsing and searching cover. Above the trees sit the keyword
// alert and the library location banners; below them the notice line. The
// sidebar asks for nothing but the folder listing: every change goes to the
// root's actions.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useSidebarPointer } from "../hooks/useSidebarPointer";
import { droppedFilePaths } from "../lib/windowFileDrop";
import { libraryLabels, libraryLabel, type FavoritesState, type PathDisplay } from "../lib/scopeHelpers";
import {
  buildFolderTree,
  FAVORITES_SECTION_KEY,
  favoritesMenuRoom,
  FOLDER_MENU_ROOM,
  menuOrigin,
  refusalFor,
  scopeAfterPick,
  showAllText,
  type LibraryListing,
} from "../lib/sidebarRules";
import { scopeEntryKey, type ScopeEntry, type ScopeRecord } from "../lib/sidecarTypes";
import type { FolderFailure } from "../services/favoriteActions";
import { CaretDown, CaretRight } from "./icons";
import { SidebarContext, type CollectionEdit, type SidebarActions, type SidebarCtx, type SidebarMenuTarget } from "./sidebarContext";
import { SidebarMenu, type OpenSidebarMenu } from "./SidebarMenus";
import { FavoritesSection, LibraryTree, type LibraryTreeData } from "./SidebarTrees";

export interface LibrarySidebarProps {
  selectedScope: ScopeRecord | null;
  sidecarReady: boolean;
  fileCount: number;
  libraryPaths: string[];
  pathDisplay: PathDisplay;
  offlineRoots?: string[];
  disabledRoots?: string[];
  libraryBusy?: boolean;
  /** The keyword-index alert while it has something to say. */
  keywordAlert?: ReactNode;
  /** The library location banners. */
  banner?: ReactNode;
  /** Holds the list back until the first library status has settled. */
  listHeld?: boolean;
  favorites: FavoritesState;
  /** Why the favourites and collections could not be read, when they could not. */
  favoritesUnread?: string | null;
  /** The favourite folder change the service did not save, and why. */
  folderFailure?: FolderFailure | null;
  excludedScopes: ScopeEntry[];
  notice?: string | null;
  blockedKey?: string | null;
  /** Sounds are being dragged out of the results list: collection rows take them. */
  rowsDragging?: boolean;
  /** Sounds dropped on a collection row, by path. */
  onPathsDropped?: (collectionId: number, paths: string[]) => void;
  /** The libraries' folders, or why they could not be read. */
  fetchFolders(): Promise<LibraryListing[] | { unread: string }>;
  actions: SidebarActions;
}

const EMPTY: string[] = [];

export function LibrarySidebar(p: LibrarySidebarProps) {
  const offlineRoots = p.offlineRoots ?? EMPTY;
  const disabledRoots = p.disabledRoots ?? EMPTY;
  const [listing, setListing] = useState<LibraryListing[]>([]);
  const [foldersUnread, setFoldersUnread] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set([FAVORITES_SECTION_KEY]));
  const seenLibraries = useRef(new Set<string>());
  const [collapsed, setCollapsed] = useState(false);
  const [menu, setMenu] = useState<OpenSidebarMenu | null>(null);
  const [renamingFolder, setRenamingFolder] = useState<string | null>(null);
  const [pressedStar, setPressedStar] = useState<string | null>(null);
  const [collectionEdit, setCollectionEdit] = useState<CollectionEdit>(null);
  const [domDropTarget, setDomDropTarget] = useState<number | null>(null);

  // The listing: while the service is ready, again when the files or the set of libraries
  // change, and once more when indexing ends (a listing asked while it wrote may have failed).
  const pathsKey = [...p.libraryPaths].sort().join("\n");
  const fetchRef = useRef(p.fetchFolders);
  fetchRef.current = p.fetchFolders;
  useEffect(() => {
    if (!p.sidecarReady) return;
    let live = true;
    void fetchRef.current().then((libs) => {
      if (!live) return;
      // A listing that failed keeps the last one shown, and says so above it.
      if (Array.isArray(libs)) setListing(libs);
      setFoldersUnread(Array.isArray(libs) ? null : libs.unread);
    });
    return () => {
      live = false;
    };
  }, [p.sidecarReady, p.fileCount, pathsKey, p.libraryBusy]);

  // Every library opens the first time the listing shows it.
  useEffect(() => {
    const fresh = listing.map((l) => l.path).filter((path) => !seenLibraries.current.has(path));
    if (fresh.length === 0) return;
    for (const path of fresh) seenLibraries.current.add(path);
    setExpanded((s) => new Set([...s, ...fresh.map((library_root) => scopeEntryKey({ library_root }))]));
  }, [listing]);

  const libraries: LibraryTreeData[] = useMemo(
    () => listing.map((l) => ({ path: l.path, tree: buildFolderTree(l.folders ?? [], p.pathDisplay.sep) })),
    [listing, p.pathDisplay.sep],
  );
  const roots = useMemo(() => {
    const all = [...p.libraryPaths];
    for (const l of listing) if (!all.includes(l.path)) all.push(l.path);
    return all;
  }, [p.libraryPaths, listing]);
  const labels = useMemo(() => libraryLabels(roots, p.pathDisplay.sourcePaths), [roots, p.pathDisplay]);
  const libraryName = useCallback(
    (root: string) => labels.get(root) ?? libraryLabel(root, p.pathDisplay.sourcePaths),
    [labels, p.pathDisplay],
  );

  const actions = p.actions;
  const { rowPress, drag } = useSidebarPointer((collectionId, pair) =>
    actions.onAddToCollection(collectionId, {
      files: [],
      folders: [{ library_root: pair.library_root, folder_path: pair.folder_path ?? "" }],
    }),
  );

  const refusal = (pair: ScopeEntry) => refusalFor(pair, p.excludedScopes, disabledRoots, libraryName);
  const menuRoom = (t: SidebarMenuTarget) =>
    t.kind === "folder" ? FOLDER_MENU_ROOM : t.kind === "favorite" ? favoritesMenuRoom(p.favorites.loaded) : null;

  const ctx: SidebarCtx = {
    scope: p.selectedScope,
    display: p.pathDisplay,
    libraryName,
    exclusions: p.excludedScopes,
    disabledRoots,
    offlineRoots,
    favorites: p.favorites,
    favoritesUnread: p.favoritesUnread ?? null,
    folderFailure: p.folderFailure ?? null,
    pressedStar,
    setPressedStar,
    blockedKey: p.blockedKey ?? null,
    expanded,
    toggleExpanded: (key) =>
      setExpanded((s) => {
        const next = new Set(s);
        if (!next.delete(key)) next.add(key);
        return next;
      }),
    expand: (...keys) => setExpanded((s) => new Set([...s, ...keys])),
    refusal,
    pick: (pair, favorites, modifier) => {
      const refused = refusal(pair);
      if (refused) {
        actions.onScopeRefused(pair, refused);
        return;
      }
      actions.onSelectScope(scopeAfterPick(p.selectedScope, pair, modifier, favorites));
    },
    rowPress,
    openMenu: (target, e) => {
      if (!e) {
        setMenu((m) => (m ? { ...m, target } : m));
        return;
      }
      e.preventDefault();
      e.stopPropagation();
      const room = menuRoom(target);
      const at = room
        ? menuOrigin(e.clientX, e.clientY, { width: window.innerWidth, height: window.innerHeight }, room)
        : { x: e.clientX, y: e.clientY };
      setMenu({ target, ...at });
    },
    renamingFolder,
    setRenamingFolder,
    collectionEdit,
    setCollectionEdit,
    dropTarget: drag?.over ?? domDropTarget,
    dragHint: drag !== null || !!p.rowsDragging,
    libraryBusy: !!p.libraryBusy,
    actions,
  };

  const noLibrary = p.libraryPaths.length === 0 && listing.length === 0;
  if (noLibrary && !p.banner && !p.keywordAlert) return <nav className="sonvex-sidebar" aria-label="Libraries" />;

  const collectionOf = (e: React.DragEvent) => {
    const el = e.target instanceof Element ? e.target.closest("[data-collection-id]") : null;
    return el ? Number(el.getAttribute("data-collection-id")) : null;
  };

  return (
    <SidebarContext.Provider value={ctx}>
      <nav className="sonvex-sidebar" aria-label="Libraries">
        <button
          type="button"
          className="sonvex-sidebar-header"
          aria-expanded={!collapsed}
          onClick={() => setCollapsed((c) => !c)}
        >
          {collapsed ? <CaretRight size={10} weight="bold" /> : <CaretDown size={10} weight="bold" />}
          Libraries
        </button>
        {p.keywordAlert}
        {p.banner}
        {!collapsed && !p.listHeld && (
          <div
            className="sonvex-sidebar-list"
            role="tree"
            aria-label="Library folders"
            onDragOver={(e) => {
              const id = collectionOf(e);
              if (id === null || !p.rowsDragging) return;
              e.preventDefault();
              if (id !== domDropTarget) setDomDropTarget(id);
            }}
            onDragLeave={() => setDomDropTarget(null)}
            onDrop={(e) => {
              const id = collectionOf(e);
              setDomDropTarget(null);
              if (id === null) return;
              e.preventDefault();
              const data = e.dataTransfer;
              p.onPathsDropped?.(id, droppedFilePaths(data.getData("text/uri-list"), data.getData("text/html")));
            }}
          >
            {p.selectedScope && (
              <button type="button" className="sonvex-show-all" onClick={() => actions.onSelectScope(null)}>
                {showAllText(p.selectedScope)}
              </button>
            )}
            <FavoritesSection libraries={libraries} />
            {foldersUnread && (
              <div className="sonvex-sidebar-unread" role="alert">
                The library folders could not be read. {foldersUnread}
              </div>
            )}
            {libraries.map((lib) => (
              <LibraryTree key={lib.path} lib={lib} />
            ))}
          </div>
        )}
        {p.notice && (
          <div className="sonvex-sidebar-notice" role="status">
            {p.notice}
          </div>
        )}
        {menu && <SidebarMenu menu={menu} onClose={() => setMenu(null)} />}
        {drag && (
          <div className="sonvex-drag-ghost" style={{ left: drag.x + 12, top: drag.y + 8 }} aria-hidden="true">
            {drag.name}
          </div>
        )}
      </nav>
    </SidebarContext.Provider>
  );
}
