// The collections at the top of the sidebar's Favorites: nested collection
// rows, the folders filed in them, and the inline rows that name a new
// collection or rename one. Pressing a collection scopes to it; right-clicks
// open the collection menu; collection rows take dropped folders and sounds.

import { childCollections } from "../lib/collectionTree";
import { MAX_COLLECTION_DEPTH } from "../lib/scopeValidation";
import type { Collection } from "../lib/scopeHelpers";
import { favoriteFolderKey } from "../lib/scopeHelpers";
import { collectionExpansionKey, folderPhysicalLabel, pairScope, pairSelected } from "../lib/sidebarRules";
import type { ScopeEntry } from "../lib/sidecarTypes";
import { NameField } from "./CollectionPicker";
import { CaretDown, CaretRight, FolderSimple, StackSimple } from "./icons";
import { useSidebar } from "./sidebarContext";

const collectionIndent = (depth: number) => 20 + 12 * (depth - 1);

export function CollectionsTree() {
  const ctx = useSidebar();
  const edit = ctx.collectionEdit;
  return (
    <>
      {childCollections(ctx.favorites.collections, null).map((c) => (
        <CollectionRow key={c.id} c={c} depth={1} />
      ))}
      {edit?.kind === "create" && edit.parent === null && <CreationRow parent={null} depth={1} />}
    </>
  );
}

function CreationRow({ parent, depth }: { parent: number | null; depth: number }) {
  const ctx = useSidebar();
  return (
    <div className="sonvex-tree-row is-editing" style={{ paddingLeft: collectionIndent(depth) }}>
      <StackSimple size={13} />
      <NameField
        placeholder={parent === null ? "New collection" : "New sub-collection"}
        onCancel={() => ctx.setCollectionEdit(null)}
        onCommit={(name) => {
          ctx.setCollectionEdit(null);
          void ctx.actions.onCreateCollection(parent, name);
        }}
      />
    </div>
  );
}

function CollectionRow({ c, depth }: { c: Collection; depth: number }) {
  const ctx = useSidebar();
  const cols = ctx.favorites.collections;
  const children = childCollections(cols, c.id);
  const edit = ctx.collectionEdit;
  const creatingHere = edit?.kind === "create" && edit.parent === c.id;
  const renaming = edit?.kind === "rename" && edit.id === c.id;
  const openable = children.length > 0 || c.folders.length > 0 || creatingHere;
  const key = collectionExpansionKey(c.id);
  const expanded = ctx.expanded.has(key) || creatingHere;
  const selected = ctx.scope?.favorites_only === true && ctx.scope.collection_id === c.id;
  const cls =
    "sonvex-tree-row sonvex-collection-row" +
    (selected ? " is-selected" : "") +
    (ctx.dropTarget === c.id ? " is-drop-target" : "") +
    (ctx.dragHint ? " is-drop-hint" : "");
  return (
    <>
      <div
        className={cls}
        role="treeitem"
        aria-selected={selected}
        aria-expanded={openable ? expanded : undefined}
        data-collection-id={c.id}
        data-selected={selected ? "true" : "false"}
        title={`Collection: ${c.name}`}
        style={{ paddingLeft: collectionIndent(depth) }}
        onClick={(e) => {
          if (renaming || (e.target instanceof Element && e.target.closest("button, input"))) return;
          ctx.actions.onSelectScope(selected ? null : { library_root: "", favorites_only: true, collection_id: c.id });
        }}
        onContextMenu={(e) => ctx.openMenu({ kind: "collection", id: c.id }, e)}
      >
        <Disclosure
          shown={openable}
          expanded={expanded}
          label={expanded ? "Collapse collection" : "Expand collection"}
          onToggle={() => ctx.toggleExpanded(key)}
        />
        <StackSimple size={13} className="sonvex-tree-icon" />
        {renaming ? (
          <NameField
            initial={c.name}
            placeholder="Collection name"
            onCancel={() => ctx.setCollectionEdit(null)}
            onCommit={(name) => {
              ctx.setCollectionEdit(null);
              ctx.actions.onRenameCollection(c.id, name);
            }}
          />
        ) : (
          <span className="sonvex-tree-label">{c.name}</span>
        )}
      </div>
      {expanded && depth < MAX_COLLECTION_DEPTH && (
        <>
          {children.map((child) => (
            <CollectionRow key={child.id} c={child} depth={depth + 1} />
          ))}
          {creatingHere && <CreationRow parent={c.id} depth={depth + 1} />}
          {c.folders.map((f) => (
            <FiledFolderRow key={favoriteFolderKey(f.library_root, f.folder_path)} collectionId={c.id} folder={f} depth={depth} />
          ))}
        </>
      )}
    </>
  );
}

function FiledFolderRow({
  collectionId,
  folder,
  depth,
}: {
  collectionId: number;
  folder: { library_root: string; folder_path: string };
  depth: number;
}) {
  const ctx = useSidebar();
  const pair: ScopeEntry = folder.folder_path
    ? { library_root: folder.library_root, folder_path: folder.folder_path }
    : { library_root: folder.library_root };
  const fav = ctx.favorites.folders.get(favoriteFolderKey(folder.library_root, folder.folder_path));
  const label =
    fav?.display_name ||
    folderPhysicalLabel(folder.library_root, folder.folder_path, ctx.libraryName, ctx.display.sep);
  const selected = pairSelected(ctx.scope, pair, true);
  return (
    <div
      className={"sonvex-tree-row sonvex-filed-row" + (selected ? " is-selected" : "")}
      role="treeitem"
      aria-selected={selected}
      data-filed-in={collectionId}
      title={label}
      style={{ paddingLeft: 20 + 12 * depth }}
      onClick={() => ctx.actions.onSelectScope(pairScope(pair, true))}
      onContextMenu={(e) => ctx.openMenu({ kind: "filed", collectionId, pair }, e)}
    >
      <span className="sonvex-disclosure-space" />
      <FolderSimple size={13} className="sonvex-tree-icon" />
      <span className="sonvex-tree-label">{label}</span>
    </div>
  );
}

export function Disclosure({
  shown,
  expanded,
  label,
  onToggle,
}: {
  shown: boolean;
  expanded: boolean;
  label: string;
  onToggle: () => void;
}) {
  if (!shown) return <span className="sonvex-disclosure-space" />;
  return (
    <button
      type="button"
      className="sonvex-disclosure"
      aria-label={label}
      aria-expanded={expanded}
      onClick={(e) => {
        e.stopPropagation();
        onToggle();
      }}
    >
      {expanded ? <CaretDown size={10} weight="bold" /> : <CaretRight size={10} weight="bold" />}
    </button>
  );
}
