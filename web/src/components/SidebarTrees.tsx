// The two trees of the library sidebar: each library with its folders, and
// the Favorites section (collections, then the favourite folders with the
// library folders below them). Rows choose scopes, carry star toggles, open
// their menus on right-click and can be dragged onto a collection.

import { favoriteFolderKey, isFavoriteFolder, type FavoritesState } from "../lib/scopeHelpers";
import {
  FAVORITES_SECTION_KEY,
  favoriteFolderEntries,
  favoriteRowExpansionKey,
  isAllFavoritesScope,
  pairSelected,
  subtreeAt,
  type FavoriteFolderEntry,
  type FolderNode,
} from "../lib/sidebarRules";
import { ALL_FAVORITES_SCOPE, scopeEntryKey, type ScopeEntry } from "../lib/sidecarTypes";
import { NameField } from "./CollectionPicker";
import { CollectionsTree, Disclosure } from "./CollectionsTree";
import { FolderSimple, HardDrives, Star, X } from "./icons";
import { useSidebar, type SidebarCtx } from "./sidebarContext";
import { StarFailureNote } from "./StarFailureNote";

export interface LibraryTreeData {
  path: string;
  tree: FolderNode[];
}

const rowFlags = (excluded: boolean, disabled: boolean, blocked: boolean) => ({
  "data-excluded": excluded ? "true" : "false",
  "data-disabled": disabled ? "true" : "false",
  "data-blocked": blocked ? "true" : "false",
});

/** What the service did not save of this folder's `what`, or null. */
function folderFailureText(ctx: SidebarCtx, key: string, what: "star" | "name"): string | null {
  const f = ctx.folderFailure;
  return f && f.key === key && f.what === what ? f.text : null;
}

/** A folder's star; `place` tells the library tree's star from the Favorites section's. */
function FolderStar({
  root,
  folder,
  favorites,
  place,
}: {
  root: string;
  folder: string;
  favorites: FavoritesState;
  place: "library" | "favorites";
}) {
  const ctx = useSidebar();
  const on = isFavoriteFolder(root, folder, favorites.folders);
  const key = favoriteFolderKey(root, folder);
  const at = place + key;
  const failure = ctx.pressedStar === at ? folderFailureText(ctx, key, "star") : null;
  return (
    <span className="sonvex-star-wrap">
      <button
        type="button"
        className={"sonvex-tree-star" + (on ? " is-on" : "") + (failure ? " is-failed" : "")}
        aria-label={on ? "Unfavorite folder" : "Favorite folder"}
        aria-pressed={on}
        title={on ? "Remove folder from Favorites" : "Add folder to Favorites"}
        onClick={(e) => {
          e.stopPropagation();
          ctx.setPressedStar(at);
          ctx.actions.onToggleFolderFavorite(root, folder);
        }}
      >
        <Star size={12} weight={on ? "fill" : "regular"} />
      </button>
      {failure && <StarFailureNote text={failure} side="below" onClose={ctx.actions.onCloseFolderFailure} />}
    </span>
  );
}

// ---------------------------------------------------------------------------
// Libraries

export function LibraryTree({ lib }: { lib: LibraryTreeData }) {
  const ctx = useSidebar();
  const root = lib.path;
  const pair: ScopeEntry = { library_root: root };
  const key = scopeEntryKey(pair);
  const name = ctx.libraryName(root);
  const shown = ctx.display.sourcePaths[root] ?? root;
  const disabled = ctx.disabledRoots.includes(root);
  const offline = ctx.offlineRoots.includes(root);
  const refusal = ctx.refusal(pair);
  const struck = refusal?.kind === "excluded";
  const expanded = ctx.expanded.has(key);
  const selected = pairSelected(ctx.scope, pair, false);
  const title = disabled
    ? `${shown} (disabled - its index is kept; the x re-enables it)`
    : refusal
      ? `${shown} - ${refusal.message}`
      : shown;
  return (
    <div className="sonvex-library" role="group">
      <div
        className={
          "sonvex-tree-row sonvex-library-row" +
          (selected ? " is-selected" : "") +
          (disabled || offline ? " is-muted" : "") +
          (ctx.blockedKey === key ? " is-blocked" : "")
        }
        role="treeitem"
        aria-selected={selected}
        aria-expanded={!disabled && lib.tree.length > 0 ? expanded : undefined}
        data-tree-kind="library"
        data-tree-root={root}
        data-tree-folder=""
        {...rowFlags(struck, disabled, ctx.blockedKey === key)}
        title={title}
        {...ctx.rowPress({
          select: (m) => ctx.pick(pair, false, m),
          drag: disabled ? null : { pair, name },
        })}
        onContextMenu={(e) => (disabled ? e.preventDefault() : ctx.openMenu({ kind: "folder", pair }, e))}
      >
        <Disclosure
          shown={!disabled && lib.tree.length > 0}
          expanded={expanded}
          label={expanded ? "Collapse library" : "Expand library"}
          onToggle={() => ctx.toggleExpanded(key)}
        />
        <HardDrives size={13} className="sonvex-tree-icon" />
        <span className={"sonvex-tree-label" + (struck ? " is-struck" : "")}>{name}</span>
        {disabled && <span className="sonvex-sidebar-tag">disabled</span>}
        {!disabled && offline && <span className="sonvex-sidebar-tag">offline</span>}
        {disabled ? (
          <ReEnableButton root={root} name={name} />
        ) : (
          <FolderStar root={root} folder="" favorites={ctx.favorites} place="library" />
        )}
      </div>
      {!disabled && expanded && lib.tree.map((n) => <FolderRow key={n.relativePath} root={root} node={n} depth={1} />)}
    </div>
  );
}

function ReEnableButton({ root, name }: { root: string; name: string }) {
  const ctx = useSidebar();
  const busy = ctx.libraryBusy;
  return (
    <button
      type="button"
      className="sonvex-tree-enable"
      aria-label={`Re-enable ${name}`}
      disabled={busy}
      title={
        busy
          ? "Indexing is in progress - wait for it to finish, or stop it, before changing a library"
          : "Re-enable this library (its index was kept, so nothing is re-scanned)"
      }
      onClick={(e) => {
        e.stopPropagation();
        ctx.actions.onSetLibraryEnabled(root, true);
      }}
    >
      <X size={11} weight="bold" />
    </button>
  );
}

function FolderRow({ root, node, depth }: { root: string; node: FolderNode; depth: number }) {
  const ctx = useSidebar();
  const pair: ScopeEntry = { library_root: root, folder_path: node.relativePath };
  const key = scopeEntryKey(pair);
  const refusal = ctx.refusal(pair);
  const expanded = ctx.expanded.has(key);
  const selected = pairSelected(ctx.scope, pair, false);
  return (
    <>
      <div
        className={"sonvex-tree-row" + (selected ? " is-selected" : "") + (ctx.blockedKey === key ? " is-blocked" : "")}
        role="treeitem"
        aria-selected={selected}
        aria-expanded={node.children.length > 0 ? expanded : undefined}
        data-tree-kind="folder"
        data-tree-root={root}
        data-tree-folder={node.relativePath}
        {...rowFlags(refusal !== null, false, ctx.blockedKey === key)}
        title={refusal ? `${node.displayPath} - ${refusal.message}` : node.displayPath}
        style={{ paddingLeft: 4 + 12 * depth }}
        {...ctx.rowPress({ select: (m) => ctx.pick(pair, false, m), drag: { pair, name: node.name } })}
        onContextMenu={(e) => ctx.openMenu({ kind: "folder", pair }, e)}
      >
        <Disclosure
          shown={node.children.length > 0}
          expanded={expanded}
          label={expanded ? "Collapse folder" : "Expand folder"}
          onToggle={() => ctx.toggleExpanded(key)}
        />
        <FolderSimple size={13} className="sonvex-tree-icon" />
        <span className={"sonvex-tree-label" + (refusal ? " is-struck" : "")}>{node.name}</span>
        <FolderStar root={root} folder={node.relativePath} favorites={ctx.favorites} place="library" />
      </div>
      {expanded && node.children.map((c) => <FolderRow key={c.relativePath} root={root} node={c} depth={depth + 1} />)}
    </>
  );
}

// ---------------------------------------------------------------------------
// Favorites

export function FavoritesSection({ libraries }: { libraries: LibraryTreeData[] }) {
  const ctx = useSidebar();
  const entries = favoriteFolderEntries(ctx.favorites.folders, ctx.libraryName, ctx.display.sep);
  const hasContent = entries.length > 0 || ctx.favorites.collections.size > 0 || ctx.collectionEdit?.kind === "create";
  const expanded = ctx.expanded.has(FAVORITES_SECTION_KEY);
  const selected = isAllFavoritesScope(ctx.scope);
  const treeOf = (root: string) => libraries.find((l) => l.path === root)?.tree ?? [];
  return (
    <div className="sonvex-favorites" role="group">
      <div
        className={"sonvex-tree-row sonvex-favorites-row" + (selected ? " is-selected" : "")}
        role="treeitem"
        aria-selected={selected}
        aria-expanded={hasContent ? expanded : undefined}
        data-tree-kind="favorites"
        onClick={(e) => {
          if (e.target instanceof Element && e.target.closest("button")) return;
          ctx.actions.onSelectScope(selected ? null : { ...ALL_FAVORITES_SCOPE });
        }}
        onContextMenu={(e) => ctx.openMenu({ kind: "favoritesRoot" }, e)}
      >
        <Disclosure
          shown={hasContent}
          expanded={expanded}
          label={expanded ? "Collapse Favorites" : "Expand Favorites"}
          onToggle={() => ctx.toggleExpanded(FAVORITES_SECTION_KEY)}
        />
        <Star size={13} weight={selected || hasContent ? "fill" : "regular"} className="sonvex-tree-icon is-star" />
        <span className="sonvex-tree-label">Favorites</span>
      </div>
      {ctx.favoritesUnread && (
        <div className="sonvex-sidebar-unread" role="alert">
          Favorites and collections could not be read. {ctx.favoritesUnread}
        </div>
      )}
      {expanded && (
        <>
          <CollectionsTree />
          {entries.map((f) => (
            <FavoriteFolderRow key={f.key} entry={f} below={subtreeAt(treeOf(f.library_root), f.folder_path)} />
          ))}
        </>
      )}
    </div>
  );
}

function FavoriteFolderRow({ entry, below }: { entry: FavoriteFolderEntry; below: FolderNode[] }) {
  const ctx = useSidebar();
  const pair: ScopeEntry = entry.folder_path
    ? { library_root: entry.library_root, folder_path: entry.folder_path }
    : { library_root: entry.library_root };
  const disabled = ctx.disabledRoots.includes(entry.library_root);
  const refusal = ctx.refusal(pair);
  const key = favoriteRowExpansionKey(entry.library_root, entry.folder_path);
  const expanded = !disabled && ctx.expanded.has(key);
  const selected = pairSelected(ctx.scope, pair, true);
  const renaming = ctx.renamingFolder === entry.key;
  const nameFailure = renaming ? null : folderFailureText(ctx, entry.key, "name");
  return (
    <>
      <div
        className={
          "sonvex-tree-row sonvex-favorite-folder" + (selected ? " is-selected" : "") + (disabled ? " is-muted" : "")
        }
        role="treeitem"
        aria-selected={selected}
        aria-expanded={!disabled && below.length > 0 ? expanded : undefined}
        data-tree-kind="favorite"
        data-tree-root={entry.library_root}
        data-tree-folder={entry.folder_path}
        {...rowFlags(refusal?.kind === "excluded", disabled, false)}
        title={refusal ? `${entry.physicalLabel} - ${refusal.message}` : entry.physicalLabel}
        style={{ paddingLeft: 20 }}
        {...ctx.rowPress({
          select: (m) => !renaming && ctx.pick(pair, true, m),
          drag: disabled || renaming ? null : { pair, name: entry.label },
        })}
        onContextMenu={(e) =>
          disabled ? e.preventDefault() : ctx.openMenu({ kind: "favorite", pair, renamable: true }, e)
        }
      >
        <Disclosure
          shown={!disabled && below.length > 0}
          expanded={expanded}
          label={expanded ? "Collapse folder" : "Expand folder"}
          onToggle={() => ctx.toggleExpanded(key)}
        />
        <FolderSimple size={13} className="sonvex-tree-icon" />
        {renaming ? (
          <NameField
            initial={entry.display_name ?? ""}
            placeholder={entry.physicalLabel}
            label="Favorite folder name"
            allowEmpty
            onCancel={() => ctx.setRenamingFolder(null)}
            onCommit={(name) => {
              ctx.setRenamingFolder(null);
              ctx.actions.onRenameFolderFavorite(entry.library_root, entry.folder_path, name);
            }}
          />
        ) : (
          <span className={"sonvex-tree-label" + (refusal?.kind === "excluded" ? " is-struck" : "")}>{entry.label}</span>
        )}
        {disabled && <span className="sonvex-sidebar-tag">disabled</span>}
        {nameFailure && <StarFailureNote text={nameFailure} side="below" onClose={ctx.actions.onCloseFolderFailure} />}
        <FolderStar root={entry.library_root} folder={entry.folder_path} favorites={ctx.favorites} place="favorites" />
      </div>
      {expanded && below.map((n) => <FavoriteSubRow key={n.relativePath} root={entry.library_root} node={n} depth={2} />)}
    </>
  );
}

function FavoriteSubRow({ root, node, depth }: { root: string; node: FolderNode; depth: number }) {
  const ctx = useSidebar();
  const pair: ScopeEntry = { library_root: root, folder_path: node.relativePath };
  const key = favoriteRowExpansionKey(root, node.relativePath);
  const expanded = ctx.expanded.has(key);
  const selected = pairSelected(ctx.scope, pair, true);
  const refusal = ctx.refusal(pair);
  return (
    <>
      <div
        className={"sonvex-tree-row" + (selected ? " is-selected" : "")}
        role="treeitem"
        aria-selected={selected}
        aria-expanded={node.children.length > 0 ? expanded : undefined}
        data-tree-kind="favorite-sub"
        data-tree-root={root}
        data-tree-folder={node.relativePath}
        {...rowFlags(refusal !== null, false, false)}
        title={refusal ? `${node.displayPath} - ${refusal.message}` : node.displayPath}
        style={{ paddingLeft: 20 + 12 * (depth - 1) }}
        {...ctx.rowPress({ select: (m) => ctx.pick(pair, true, m), drag: { pair, name: node.name } })}
        onContextMenu={(e) => ctx.openMenu({ kind: "favorite", pair, renamable: false }, e)}
      >
        <Disclosure
          shown={node.children.length > 0}
          expanded={expanded}
          label={expanded ? "Collapse folder" : "Expand folder"}
          onToggle={() => ctx.toggleExpanded(key)}
        />
        <FolderSimple size={13} className="sonvex-tree-icon" />
        <span className={"sonvex-tree-label" + (refusal ? " is-struck" : "")}>{node.name}</span>
      </div>
      {expanded &&
        node.children.map((c) => <FavoriteSubRow key={c.relativePath} root={root} node={c} depth={depth + 1} />)}
    </>
  );
}
