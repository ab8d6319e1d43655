// What every part of the library sidebar reads: the scope, the favourites,
// exclusions and refusals, the shared expansion set, which menu or name field
// is open, and the root's actions the sidebar asks for.

import { createContext, useContext } from "react";
import type { DeleteMode, CollectionItems, FolderFailure } from "../services/favoriteActions";
import type { RowPressOptions } from "../hooks/useSidebarPointer";
import type { FavoritesState, PathDisplay } from "../lib/scopeHelpers";
import type { Refusal } from "../lib/sidebarRules";
import type { ScopeEntry, ScopeRecord } from "../lib/sidecarTypes";

/** The root's operations the sidebar asks for. */
export interface SidebarActions {
  onSelectScope(scope: ScopeRecord | null): void;
  onScopeRefused(pair: ScopeEntry, refusal: Refusal): void;
  onToggleFolderFavorite(libraryRoot: string, folderPath: string): void;
  onRenameFolderFavorite(libraryRoot: string, folderPath: string, name: string): void;
  /** The user closed what a folder's star or name said of a change not saved. */
  onCloseFolderFailure(): void;
  onExcludeFolder(entry: ScopeEntry): void;
  onIncludeFolder(entry: ScopeEntry): void;
  onSetLibraryEnabled(libraryRoot: string, enabled: boolean): void;
  onCreateCollection(parentId: number | null, name: string): Promise<number | null>;
  onRenameCollection(id: number, name: string): void;
  onDeleteCollection(id: number, mode?: DeleteMode): void;
  onAddToCollection(id: number, items: CollectionItems): void;
  onRemoveFromCollection(id: number, items: CollectionItems): void;
}

/** The menu open in the sidebar, by what was right-clicked. */
export type SidebarMenuTarget =
  | { kind: "folder"; pair: ScopeEntry }
  | { kind: "favorite"; pair: ScopeEntry; renamable: boolean }
  | { kind: "favoritesRoot" }
  | { kind: "collection"; id: number; confirmDelete?: boolean }
  | { kind: "filed"; collectionId: number; pair: ScopeEntry };

/** A collection name field: a new one under a parent (null: the top level), or a rename. */
export type CollectionEdit = { kind: "create"; parent: number | null } | { kind: "rename"; id: number } | null;

export interface SidebarCtx {
  scope: ScopeRecord | null;
  display: PathDisplay;
  libraryName(root: string): string;
  exclusions: ScopeEntry[];
  disabledRoots: string[];
  offlineRoots: string[];
  favorites: FavoritesState;
  /** Why the favourites and collections could not be read, when they could not. */
  favoritesUnread: string | null;
  /** The favourite folder change the service did not save, and why. */
  folderFailure: FolderFailure | null;
  /** Which of a folder's stars was pressed last: its note shows beside that one only. */
  pressedStar: string | null;
  setPressedStar(at: string): void;
  blockedKey: string | null;
  expanded: ReadonlySet<string>;
  toggleExpanded(key: string): void;
  expand(...keys: string[]): void;
  refusal(pair: ScopeEntry): Refusal | null;
  /** Chooses a pair of the library tree, or with `favorites` of the favourites tree. */
  pick(pair: ScopeEntry, favorites: boolean, modifier: boolean): void;
  rowPress(opts: RowPressOptions): {
    onMouseDown(e: React.MouseEvent): void;
    onMouseUp(e: React.MouseEvent): void;
    onClick(e: React.MouseEvent): void;
  };
  /** Opens a menu at the pointer; without an event, in place of the open one. */
  openMenu(target: SidebarMenuTarget, e: React.MouseEvent | null): void;
  /** The favourite folder whose name is being edited (its key). */
  renamingFolder: string | null;
  setRenamingFolder(key: string | null): void;
  collectionEdit: CollectionEdit;
  setCollectionEdit(edit: CollectionEdit): void;
  /** The collection row under a drag, and whether a drag that can drop on collections runs. */
  dropTarget: number | null;
  dragHint: boolean;
  /** Indexing runs: libraries cannot be changed. */
  libraryBusy: boolean;
  actions: SidebarActions;
}

export const SidebarContext = createContext<SidebarCtx | null>(null);

export function useSidebar(): SidebarCtx {
  const ctx = useContext(SidebarContext);
  if (!ctx) throw new Error("sidebar parts are drawn inside the sidebar");
  return ctx;
}
