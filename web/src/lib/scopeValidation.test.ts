import { describe, expect, it } from "vitest";
import {
  MAX_EXCLUSIONS,
  addExclusions,
  effectiveScope,
  exclusionSignature,
  exclusionsFull,
  favoritesIndexSignature,
  favoritesScopeIndex,
  favoritesSignature,
  findBlocker,
  removeExclusion,
  scopeContains,
  scopesEqual,
  type FavoritesScopeIndex,
} from "./scopeValidation";
import { favoritesFromReply } from "./scopeHelpers";
import type { ScopeEntry, ScopeRecord } from "./sidecarTypes";

const e = (folder_path?: string, library_root = "/L"): ScopeEntry =>
  folder_path === undefined ? { library_root } : { library_root, folder_path };

describe("containment", () => {
  it.each([
    ["Drums/Kicks", "drums", true],
    ["Drums/Kicks", undefined, true],
    ["Drums/Kicks", "", true],
    ["Drums/Kicks", "Drum", false],
    ["Drums\\Kicks", "Drums/", true],
    ["Drums", "Drums", true],
    [undefined, "Drums", false],
    ["", undefined, true],
    ["ÄRGER/x", "ärger", false],
  ])("%j inside %j: %s", (a, b, expected) => {
    expect(scopeContains(e(a), e(b))).toBe(expected);
  });

  it("never crosses libraries", () => {
    expect(scopeContains(e("Drums", "/L"), e(undefined, "/M"))).toBe(false);
  });

  it.each([
    ["the widest container wins", [e("A/B"), e("A")], e("A/B/C"), e("A")],
    ["the same key wins over a container", [e("A"), e("A/B")], e("A/B"), e("A/B")],
    ["first in list order on a tie", [e("a"), e("A")], e("A/x"), e("a")],
    ["an empty folder blocks its whole library", [e("")], e("Deep/er"), e("")],
    ["nothing blocks", [e("B")], e("A"), null],
  ])("blocker: %s", (_name, list, entry, expected) => {
    expect(findBlocker(list, entry)).toEqual(expected);
  });
});

describe("effective scope", () => {
  const index: FavoritesScopeIndex = { folders: [e("Fav"), e(undefined, "/M")], collectionIds: new Set([5]) };

  it("returns an unchanged scope as the same object", () => {
    const s: ScopeRecord = { library_root: "/L", folder_path: "Drums" };
    expect(effectiveScope(s, [e("Other")], ["/X"], index)).toBe(s);
    const fav: ScopeRecord = { library_root: "/L", folder_path: "Fav/Kicks", favorites_only: true };
    expect(effectiveScope(fav, [], [], index)).toBe(fav);
    expect(effectiveScope(null, [], [], index)).toBeNull();
  });

  it.each<[string, ScopeRecord, ScopeEntry[], string[], ScopeRecord | null]>([
    ["every folder excluded: whole library", { library_root: "/L", folder_path: "A" }, [e("A")], [], null],
    ["library disabled: whole library", { library_root: "/L", folder_path: "A" }, [], ["/L"], null],
    ["whole-library exclusion with an empty folder path", { library_root: "/L", folder_path: "A" }, [e("")], [], null],
    [
      "two folders, one excluded: one folder without a scopes list",
      { library_root: "/L", folder_path: "A", scopes: [e("A"), e("B")] },
      [e("A")],
      [],
      { library_root: "/L", folder_path: "B" },
    ],
    [
      "three folders, one excluded: scopes list of the survivors",
      { library_root: "/L", folder_path: "A", scopes: [e("A"), e("B"), e(undefined, "/N")] },
      [e("A/")],
      [],
      { library_root: "/L", folder_path: "B", scopes: [e("B"), e(undefined, "/N")] },
    ],
    [
      "favourites scope fully blocked: all favourites",
      { library_root: "/M", favorites_only: true },
      [],
      ["/M"],
      { library_root: "", favorites_only: true },
    ],
    [
      "collection scope is never blocked",
      { library_root: "", favorites_only: true, collection_id: 5 },
      [e("")],
      [],
      { library_root: "", favorites_only: true, collection_id: 5 },
    ],
  ])("%s", (_name, scope, excl, disabled, expected) => {
    expect(effectiveScope(scope, excl, disabled, index)).toEqual(expected);
  });

  it.each<[string, ScopeRecord, ScopeRecord]>([
    ["deleted collection", { library_root: "", favorites_only: true, collection_id: 6 }, { library_root: "", favorites_only: true }],
    ["folder no longer a favourite", { library_root: "/L", folder_path: "Gone", favorites_only: true }, { library_root: "", favorites_only: true }],
    [
      "some folders still favourites",
      { library_root: "/L", favorites_only: true, scopes: [e("Gone"), e("Fav/a"), e("x", "/M")] },
      { library_root: "/L", folder_path: "Fav/a", favorites_only: true, scopes: [e("Fav/a"), e("x", "/M")] },
    ],
  ])("favourites stage: %s", (_name, scope, expected) => {
    expect(effectiveScope(scope, [], [], index)).toEqual(expected);
  });

  it("skips the favourites stage before the favourites load", () => {
    const s: ScopeRecord = { library_root: "/L", folder_path: "Gone", favorites_only: true };
    expect(effectiveScope(s, [], [], null)).toBe(s);
  });
});

describe("exclusion edits", () => {
  it.each([
    ["excluding inside an excluded parent changes nothing", [e("A")], [e("A/B")], [e("A")]],
    ["excluding a parent removes its excluded children", [e("A/B"), e("C"), e("a/x")], [e("A")], [e("C"), e("A")]],
    ["re-excluding the same folder keeps one entry", [e("A"), e("C")], [e("A")], [e("C"), e("A")]],
    ["a whole library takes in its folders", [e("A"), e("B", "/M")], [e(undefined)], [e("B", "/M"), e(undefined)]],
  ])("%s", (_name, list, added, expected) => {
    expect(addExclusions(list, added)).toEqual(expected);
  });

  it("refuses the 201st exclusion but lets a parent replace its children in a full list", () => {
    const full = Array.from({ length: MAX_EXCLUSIONS }, (_, i) => e(`P/${i}`));
    expect(exclusionsFull(full)).toBe(true);
    expect(addExclusions(full, [e("Q")])).toEqual(full);
    const replaced = addExclusions(full, [e("P")]);
    expect(replaced).toEqual([e("P")]);
    expect(exclusionsFull(replaced)).toBe(false);
  });

  it("removes only the entry with the same key", () => {
    expect(removeExclusion([e("A"), e("A/B")], e("A/B"))).toEqual([e("A")]);
    expect(removeExclusion([e("A")], e("A/B"))).toEqual([e("A")]);
    expect(removeExclusion([e("")], e(undefined))).toEqual([]);
  });

  it("signs lists by their sorted keys", () => {
    expect(exclusionSignature([e("B"), e(undefined)])).toBe(exclusionSignature([e(""), e("B")]));
    expect(exclusionSignature([e("B")])).not.toBe(exclusionSignature([e("b")]));
  });
});

describe("equality and signatures", () => {
  it.each<[string, ScopeRecord | null, ScopeRecord | null, boolean]>([
    ["both none", null, null, true],
    ["one none", null, { library_root: "/L" }, false],
    ["empty and absent folder", { library_root: "/L", folder_path: "" }, { library_root: "/L" }, true],
    ["entries in another order", { library_root: "/L", scopes: [e("a"), e("b")] }, { library_root: "/X", scopes: [e("b"), e("a")] }, true],
    ["favourites flag differs", { library_root: "/L" }, { library_root: "/L", favorites_only: true }, false],
    ["collection differs", { library_root: "", favorites_only: true, collection_id: 1 }, { library_root: "", favorites_only: true, collection_id: 2 }, false],
  ])("%s", (_name, a, b, expected) => {
    expect(scopesEqual(a, b)).toBe(expected);
  });

  const fav = favoritesFromReply({
    folders: [{ library_root: "/L", folder_path: "b" }, { library_root: "/L", folder_path: "a" }],
    collections: [
      { id: 10, name: "Top", parent_id: null, files: ["/z.wav"] },
      { id: 3, name: "Child", parent_id: 10, files: ["/a.wav"], folders: [{ library_root: "/L", folder_path: "d" }], excluded: [{ library_root: "/L", relative_path: "d\\x.wav" }] },
      { id: 4, name: "Other", parent_id: null, files: ["/q.wav"] },
    ],
  });

  it("signs the favourites index with sorted folders and numerically sorted ids", () => {
    expect(favoritesIndexSignature(favoritesScopeIndex(fav))).toBe('f[["/L","a"],["/L","b"]]c[3,4,10]');
    expect(favoritesScopeIndex({ ...fav, loaded: false })).toBeNull();
  });

  it("gathers a collection's content with its descendants", () => {
    expect(favoritesSignature({ library_root: "", favorites_only: true, collection_id: 10 }, fav)).toBe(
      JSON.stringify(["c", 10, ["/a.wav", "/z.wav"], ['["/L","d"]', '["x",3,"/L","d/x.wav"]']]),
    );
  });

  it("signs other favourites scopes by folders and star epoch, and nothing else at all", () => {
    expect(favoritesSignature({ library_root: "", favorites_only: true }, { ...fav, starEpoch: 2 })).toBe(
      JSON.stringify(["f", ['["/L","a"]', '["/L","b"]'], 2]),
    );
    expect(favoritesSignature({ library_root: "/L" }, fav)).toBe("");
  });
});
