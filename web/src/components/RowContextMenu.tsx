// The menu of a right-clicked result row (or of the multi-selection it
// belongs to): in a collection view, take the sounds out of the collections
// that hold them; always, file them in a collection.

import { removeEntries, type Collections } from "../lib/collectionTree";
import type { ResultRow, ScopeRecord } from "../lib/sidecarTypes";
import type { CollectionItems } from "../services/favoriteActions";
import { CollectionPicker } from "./CollectionPicker";
import { MenuItem, MenuSeparator, PopupMenu } from "./PopupMenu";

export const ROW_MENU_WIDTH = 240;

export interface RowMenuState {
  x: number;
  y: number;
  rows: ResultRow[];
}

export interface RowContextMenuProps {
  menu: RowMenuState;
  scope: ScopeRecord | null;
  collections: Collections;
  /** Why the collections could not be read, when they could not. */
  collectionsUnread?: string | null;
  onAdd(id: number, items: CollectionItems): void;
  onRemove(id: number, items: CollectionItems): void;
  onCreate(name: string): Promise<number | null>;
  onClose(): void;
}

export function RowContextMenu({
  menu,
  scope,
  collections,
  collectionsUnread,
  onAdd,
  onRemove,
  onCreate,
  onClose,
}: RowContextMenuProps) {
  const viewed = scope?.favorites_only === true && typeof scope.collection_id === "number" ? scope.collection_id : null;
  const removals = viewed === null ? [] : removeEntries(collections, viewed, menu.rows);
  const files = menu.rows.map((r) => r.file_path);
  return (
    <PopupMenu x={menu.x} y={menu.y} width={ROW_MENU_WIDTH} onClose={onClose} className="sonvex-row-menu" label="Sound">
      {removals.map((r) => (
        <MenuItem
          key={r.id}
          className="sonvex-remove-from-collection"
          onClick={() => {
            onClose();
            onRemove(r.id, { files: r.files, folders: [] });
          }}
        >
          {r.text}
        </MenuItem>
      ))}
      {removals.length > 0 && <MenuSeparator />}
      <CollectionPicker
        collections={collections}
        unread={collectionsUnread}
        onDone={onClose}
        onPick={(id) => onAdd(id, { files, folders: [] })}
        onCreate={onCreate}
      />
    </PopupMenu>
  );
}
