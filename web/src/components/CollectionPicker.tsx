// The inline name field used to create and rename collections and favourite
// folders, and the "Add to collection" picker the sidebar's menus and the
// result-row menu share.

import { useRef, useState } from "react";
import { flattenCollections, type Collections } from "../lib/collectionTree";
import { MAX_COLLECTION_NAME } from "../lib/scopeHelpers";
import { MenuHeading, MenuItem } from "./PopupMenu";

export interface NameFieldProps {
  initial?: string;
  placeholder: string;
  /** Called once with the trimmed text; an empty text cancels instead unless `allowEmpty`. */
  onCommit: (text: string) => void;
  onCancel: () => void;
  allowEmpty?: boolean;
  className?: string;
  label?: string;
}

/** Enter or leaving the field commits, Escape cancels; it acts once, and its keys stay out of the page's shortcuts. */
export function NameField({ initial = "", placeholder, onCommit, onCancel, allowEmpty, className, label }: NameFieldProps) {
  const [text, setText] = useState(initial);
  const acted = useRef(false);
  const finish = (commit: boolean) => {
    if (acted.current) return;
    acted.current = true;
    const t = text.trim();
    if (commit && (t !== "" || allowEmpty)) onCommit(t);
    else onCancel();
  };
  return (
    <input
      className={"sonvex-name-field" + (className ? " " + className : "")}
      autoFocus
      aria-label={label ?? placeholder}
      value={text}
      maxLength={MAX_COLLECTION_NAME}
      placeholder={placeholder}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") finish(true);
        else if (e.key === "Escape") {
          e.nativeEvent.stopImmediatePropagation();
          finish(false);
        }
      }}
      onBlur={() => finish(true)}
      onMouseDown={(e) => e.stopPropagation()}
      onClick={(e) => e.stopPropagation()}
    />
  );
}

export interface CollectionPickerProps {
  collections: Collections;
  /** Why the collections could not be read, when they could not: the list says so rather than look empty. */
  unread?: string | null;
  /** Adds the menu's target to a collection. */
  onPick: (id: number) => void;
  /** Creates a top-level collection; answers its id, or null when refused. */
  onCreate: (name: string) => Promise<number | null>;
  /** The menu is done. */
  onDone: () => void;
}

export function CollectionPicker({ collections, unread, onPick, onCreate, onDone }: CollectionPickerProps) {
  const [naming, setNaming] = useState(false);
  return (
    <>
      <MenuHeading>Add to collection</MenuHeading>
      {unread && (
        <div className="sonvex-picker-unread" role="alert">
          The collections could not be read. {unread}
        </div>
      )}
      {flattenCollections(collections).map((c) => (
        <MenuItem
          key={c.id}
          className="sonvex-picker-item"
          description={c.label}
          style={{ paddingLeft: 8 + 10 * (c.depth - 1) }}
          onClick={() => {
            onDone();
            onPick(c.id);
          }}
        >
          {collections.get(c.id)?.name}
        </MenuItem>
      ))}
      {naming ? (
        <div className="sonvex-picker-new">
          <NameField
            placeholder="Collection name"
            onCancel={() => setNaming(false)}
            onCommit={(name) => {
              onDone();
              void onCreate(name).then((id) => {
                if (id !== null) onPick(id);
              });
            }}
          />
        </div>
      ) : (
        <MenuItem className="sonvex-picker-create" onClick={() => setNaming(true)}>
          + New collection...
        </MenuItem>
      )}
    </>
  );
}
