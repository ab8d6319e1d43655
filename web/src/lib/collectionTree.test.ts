import { describe, expect, it } from "vitest";
import {
  addedText,
  canNestInside,
  childCollections,
  cleanCollectionName,
  collectionDepth,
  collectionErrorText,
  collectionPath,
  collectionsHolding,
  deleteQuestion,
  descendantIds,
  flattenCollections,
  folderTakesIn,
  movedUpText,
  removeEntries,
  withoutFileInCollections,
  withoutFolderInCollections,
} from "./collectionTree";
import type { Collection } from "./scopeHelpers";

const ROOT = "/lib/sfx";

function c(id: number, name: string, parent_id: number | null = null, over: Partial<Collection> = {}): Collection {
  return { id, name, parent_id, files: [], folders: [], excluded: [], ...over };
}
const tree = (...list: Collection[]) => new Map(list.map((x) => [x.id, x]));

/** A chain of `n` collections, each inside the previous one; ids 1..n. */
const chain = (n: number) => tree(...Array.from({ length: n }, (_, i) => c(i + 1, `L${i + 1}`, i === 0 ? null : i)));

describe("children", () => {
  it("sort by name with numbers compared as numbers, case and accents ignored, ties by id", () => {
    const cols = tree(c(1, "Take 10"), c(2, "Take 2"), c(3, "alpha"), c(4, "Alpha"), c(5, "Ébauche"), c(6, "echo"), c(7, "x", 1));
    expect(childCollections(cols, null).map((x) => x.id)).toEqual([3, 4, 5, 6, 2, 1]);
    expect(childCollections(cols, 1).map((x) => x.id)).toEqual([7]);
  });
});

describe("walks", () => {
  it("descendants: the collection first, then depth first in name order", () => {
    const cols = tree(c(1, "A"), c(2, "b", 1), c(3, "a", 1), c(4, "z", 3), c(5, "Other"));
    expect(descendantIds(cols, 1)).toEqual([1, 3, 4, 2]);
    expect(descendantIds(cols, 99)).toEqual([]);
  });

  it("a parent loop in the data ends every walk", () => {
    const cols = tree(c(1, "A", 2), c(2, "B", 1));
    expect(descendantIds(cols, 1)).toEqual([1, 2]);
    expect(collectionPath(cols, 1)).toEqual(["B", "A"]);
    expect(flattenCollections(cols)).toEqual([]);
  });

  it("walks stop 64 levels below the start and paths keep at most 65 names", () => {
    const cols = chain(100);
    expect(descendantIds(cols, 1)).toHaveLength(65);
    expect(collectionPath(cols, 100)).toHaveLength(65);
    expect(collectionPath(cols, 100).at(-1)).toBe("L100");
  });

  it.each([
    [15, true],
    [16, false],
  ])("a collection at depth %i may hold another level: %s", (depth, nestable) => {
    const cols = chain(depth);
    expect(collectionDepth(cols, depth)).toBe(depth);
    expect(canNestInside(cols, depth)).toBe(nestable);
  });

  it("the flattened tree labels each collection with its whole path", () => {
    const cols = tree(c(1, "Kits"), c(2, "Snares", 1), c(3, "Ambience"), c(4, "Tight", 2));
    expect(flattenCollections(cols)).toEqual([
      { id: 3, label: "Ambience", depth: 1 },
      { id: 1, label: "Kits", depth: 1 },
      { id: 2, label: "Kits › Snares", depth: 2 },
      { id: 4, label: "Kits › Snares › Tight", depth: 3 },
    ]);
  });
});

describe("which collections hold a sound", () => {
  const sound = { file_path: `${ROOT}/Drums/Kick.wav`, library_root: ROOT, relative_path: "Drums/Kick.wav" };

  it.each([
    ["", "Drums/Kick.wav", true],
    ["Drums/", "Drums/Kick.wav", true],
    ["drums", "Drums/Kick.wav", true],
    ["Drums\\", "Drums/Kick.wav", true],
    ["Drum", "Drums/Kick.wav", false],
    ["Drums/Kick.wav/", "Drums/Kick.wav", false],
  ])("folder %j takes in %j: %s", (folder, rel, expected) => {
    expect(folderTakesIn(folder, rel)).toBe(expected);
  });

  it("directly, through a folder, but not where the sound is excluded from that folder", () => {
    const cols = tree(
      c(1, "Top", null, { folders: [{ library_root: ROOT, folder_path: "Drums/" }] }),
      c(2, "Listed", 1, { files: [sound.file_path] }),
      c(3, "Excluded", 1, {
        folders: [{ library_root: ROOT, folder_path: "" }],
        excluded: [{ library_root: ROOT, relative_path: "Drums/Kick.wav" }],
      }),
      c(4, "Other library", 1, { folders: [{ library_root: "/lib/other", folder_path: "" }] }),
      c(5, "Outside", null, { files: [sound.file_path] }),
    );
    expect(collectionsHolding(cols, 1, sound)).toEqual([1, 2]);
  });

  it("the row menu offers removal per holding collection, counting the sounds each holds", () => {
    const other = { file_path: `${ROOT}/Fx/Boom.wav`, library_root: ROOT, relative_path: "Fx/Boom.wav" };
    const cols = tree(c(1, "Set", null, { files: [sound.file_path, other.file_path] }), c(2, "Sub", 1, { files: [other.file_path] }));
    expect(removeEntries(cols, 1, [sound])).toEqual([{ id: 1, text: "Remove from Set", files: [sound.file_path] }]);
    expect(removeEntries(cols, 1, [sound, other])).toEqual([
      { id: 1, text: "Remove 2 from Set", files: [sound.file_path, other.file_path] },
      { id: 2, text: "Remove 1 from Sub", files: [other.file_path] },
    ]);
    expect(removeEntries(cols, 2, [sound])).toEqual([]);
  });
});

describe("local edits when a favourite goes", () => {
  it("a file path leaves every file list; untouched collections stay the same objects", () => {
    const a = c(1, "A", null, { files: ["/a.wav", "/b.wav"] });
    const b = c(2, "B", null, { files: ["/c.wav"] });
    const out = withoutFileInCollections(tree(a, b), "/a.wav");
    expect(out.get(1)!.files).toEqual(["/b.wav"]);
    expect(out.get(2)).toBe(b);
  });

  it("a filed folder leaves every folder list, matched on library and folder", () => {
    const a = c(1, "A", null, {
      folders: [
        { library_root: ROOT, folder_path: "Drums/" },
        { library_root: "/other", folder_path: "Drums/" },
      ],
    });
    const out = withoutFolderInCollections(tree(a), ROOT, "Drums/");
    expect(out.get(1)!.folders).toEqual([{ library_root: "/other", folder_path: "Drums/" }]);
  });
});

describe("names", () => {
  it.each([
    ["Kits", "Kits"],
    ["  Kits  ", "Kits"],
    ["", null],
    ["   ", null],
    ["x".repeat(120), "x".repeat(120)],
    ["x".repeat(121), null],
  ])("%j is stored as %j", (text, expected) => {
    expect(cleanCollectionName(text)).toBe(expected);
  });
});

describe("texts", () => {
  it.each([
    ["collection_name_taken", "Kits", 'A collection named "Kits" already exists there.'],
    ["collection_name_taken: Kits", null, "A collection with that name already exists there."],
    ["collection_name_invalid", "x", "A collection name needs 1 to 120 characters."],
    ["collection_too_deep: 17", null, "Collections nest at most 16 levels."],
    ["collection_not_found", null, "That collection no longer exists."],
    ["unknown_file: /x.wav", null, "One of those sounds is no longer in the index. Nothing was added."],
    ["collection_has_children", null, "Couldn't update the collection."],
    [null, null, "Couldn't update the collection."],
  ])("error %j (name %j)", (error, name, text) => {
    expect(collectionErrorText(error, name)).toBe(text);
  });

  it.each([
    [1, 0, "Kits", "Added 1 sound to Kits"],
    [3, 0, "Kits", "Added 3 sounds to Kits"],
    [0, 1, "Kits", "Added 1 folder to Kits"],
    [0, 2, "Kits", "Added 2 folders to Kits"],
    [2, 1, "Kits", "Added 3 items to Kits"],
    [1, 0, undefined, "Added 1 sound to the collection"],
  ])("added %i sounds and %i folders to %j", (files, folders, name, text) => {
    expect(addedText(files, folders, name)).toBe(text);
  });

  it("a delete that moved sub-collections up names one rename, or counts several", () => {
    expect(movedUpText([])).toBeNull();
    expect(movedUpText([{ from: "Snares", to: "Snares (2)" }])).toBe(
      'Moved up as "Snares (2)": "Snares" was already taken there.',
    );
    expect(movedUpText([{ from: "a", to: "a (2)" }, { from: "b", to: "b (2)" }])).toBe(
      "2 sub-collections were renamed to fit beside their new siblings.",
    );
  });

  it("the delete question counts direct sub-collections", () => {
    expect(deleteQuestion("Kits", 1)).toBe('Delete "Kits" and its 1 sub-collection?');
    expect(deleteQuestion("Kits", 3)).toBe('Delete "Kits" and its 3 sub-collections?');
  });
});
