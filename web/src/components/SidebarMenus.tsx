// The sidebar's right-click menus: a library or folder (exclude or include
// it, file it in a collection), a favourite folder (rename, file it), the
// Favorites row (new collection), a collection (new sub-collection, rename,
// delete with its confirmation) and a folder filed in a collection (remove).

import { canNestInside, childCollections, deleteQuestion, MAX_COLLECTION_NESTING } from "../lib/collectionTree";
import {
  collectionExpansionKey,
  FAVORITES_SECTION_KEY,
  favoritesMenuWidth,
  folderMenuHead,
} from "../lib/sidebarRules";
import { favoriteFolderKey } from "../lib/scopeHelpers";
import type { ScopeEntry } from "../lib/sidecarTypes";
import { CollectionPicker } from "./CollectionPicker";
import { MenuItem, MenuSeparator, PopupMenu } from "./PopupMenu";
import { useSidebar, type SidebarMenuTarget } from "./sidebarContext";

export interface OpenSidebarMenu {
  target: SidebarMenuTarget;
  x: number;
  y: number;
}

const folderItem = (pair: ScopeEntry) => ({ library_root: pair.library_root, folder_path: pair.folder_path ?? "" });

export function SidebarMenu({ menu, onClose }: { menu: OpenSidebarMenu; onClose: () => void }) {
  const ctx = useSidebar();
  const t = menu.target;
  const cols = ctx.favorites.collections;
  const withCollections = ctx.favorites.loaded;
  const picker = (pair: ScopeEntry) => (
    <CollectionPicker
      collections={cols}
      unread={ctx.favoritesUnread}
      onDone={onClose}
      onPick={(id) => ctx.actions.onAddToCollection(id, { files: [], folders: [folderItem(pair)] })}
      onCreate={(name) => ctx.actions.onCreateCollection(null, name)}
    />
  );
  const startCreate = (parent: number | null) => {
    onClose();
    ctx.expand(FAVORITES_SECTION_KEY, ...(parent === null ? [] : [collectionExpansionKey(parent)]));
    ctx.setCollectionEdit({ kind: "create", parent });
  };

  if (t.kind === "folder") {
    const head = folderMenuHead(t.pair, ctx.exclusions, ctx.libraryName);
    return (
      <PopupMenu x={menu.x} y={menu.y} onClose={onClose} label="Folder" className="sonvex-folder-menu">
        {head.kind === "include" && (
          <MenuItem
            onClick={() => {
              onClose();
              ctx.actions.onIncludeFolder(head.blocker);
            }}
          >
            {head.text}
          </MenuItem>
        )}
        {head.kind === "full" && (
          <MenuItem disabled note={head.title}>
            {head.text}
          </MenuItem>
        )}
        {head.kind === "exclude" && (
          <MenuItem
            onClick={() => {
              onClose();
              ctx.actions.onExcludeFolder(t.pair);
            }}
          >
            {head.text}
          </MenuItem>
        )}
        {withCollections && (
          <>
            <MenuSeparator />
            {picker(t.pair)}
          </>
        )}
      </PopupMenu>
    );
  }

  if (t.kind === "favorite") {
    return (
      <PopupMenu
        x={menu.x}
        y={menu.y}
        width={favoritesMenuWidth(withCollections)}
        onClose={onClose}
        label="Favorite folder"
        className="sonvex-favorite-menu"
      >
        {t.renamable && (
          <MenuItem
            onClick={() => {
              onClose();
              ctx.setRenamingFolder(favoriteFolderKey(t.pair.library_root, t.pair.folder_path));
            }}
          >
            Rename
          </MenuItem>
        )}
        {t.renamable && withCollections && <MenuSeparator />}
        {withCollections && picker(t.pair)}
      </PopupMenu>
    );
  }

  if (t.kind === "favoritesRoot") {
    return (
      <PopupMenu x={menu.x} y={menu.y} width={230} onClose={onClose} label="Favorites" className="sonvex-collection-menu">
        <MenuItem onClick={() => startCreate(null)}>New collection...</MenuItem>
      </PopupMenu>
    );
  }

  if (t.kind === "filed") {
    return (
      <PopupMenu x={menu.x} y={menu.y} width={230} onClose={onClose} label="Filed folder" className="sonvex-collection-menu">
        <MenuItem
          onClick={() => {
            onClose();
            ctx.actions.onRemoveFromCollection(t.collectionId, { files: [], folders: [folderItem(t.pair)] });
          }}
        >
          Remove from collection
        </MenuItem>
      </PopupMenu>
    );
  }

  const c = cols.get(t.id);
  if (!c) return null;
  const children = childCollections(cols, c.id).length;
  if (t.confirmDelete) {
    return (
      <PopupMenu x={menu.x} y={menu.y} width={280} onClose={onClose} label="Delete collection" className="sonvex-collection-menu">
        <div className="sonvex-popup-text">{deleteQuestion(c.name, children)}</div>
        <MenuItem
          note="The sub-collections move up one level and keep everything filed in them"
          onClick={() => {
            onClose();
            ctx.actions.onDeleteCollection(c.id, "move_up");
          }}
        >
          Delete, move sub-collections up
        </MenuItem>
        <MenuItem
          note="Removes every sub-collection too. Nothing is unstarred."
          onClick={() => {
            onClose();
            ctx.actions.onDeleteCollection(c.id, "delete_subtree");
          }}
        >
          Delete everything
        </MenuItem>
        <MenuItem onClick={onClose}>Cancel</MenuItem>
      </PopupMenu>
    );
  }
  const nestable = canNestInside(cols, c.id);
  return (
    <PopupMenu x={menu.x} y={menu.y} width={230} onClose={onClose} label="Collection" className="sonvex-collection-menu">
      <MenuItem
        disabled={!nestable}
        note={nestable ? undefined : `Collections nest at most ${MAX_COLLECTION_NESTING} levels`}
        onClick={() => startCreate(c.id)}
      >
        New sub-collection...
      </MenuItem>
      <MenuItem
        onClick={() => {
          onClose();
          ctx.setCollectionEdit({ kind: "rename", id: c.id });
        }}
      >
        Rename
      </MenuItem>
      {children > 0 ? (
        <MenuItem onClick={() => ctx.openMenu({ kind: "collection", id: c.id, confirmDelete: true }, null)}>Delete...</MenuItem>
      ) : (
        <MenuItem
          onClick={() => {
            onClose();
            ctx.actions.onDeleteCollection(c.id);
          }}
        >
          Delete
        </MenuItem>
      )}
    </PopupMenu>
  );
}
