import { describe, expect, it } from "vitest";
import type { FavoriteFolder } from "./scopeHelpers";
import { MAX_EXCLUSIONS } from "./scopeValidation";
import {
  buildFolderTree,
  favoriteFolderEntries,
  folderMenuHead,
  menuOrigin,
  pairSelected,
  refusalFor,
  scopeAfterPick,
  showAllText,
  subtreeAt,
} from "./sidebarRules";
import type { ScopeEntry, ScopeRecord } from "./sidecarTypes";

const L = "/lib/sfx";
const M = "/lib/field";
const name = (root: string) => (root === L ? "sfx" : "field");
const e = (folder_path?: string, library_root = L): ScopeEntry =>
  folder_path === undefined ? { library_root } : { library_root, folder_path };

describe("folder trees", () => {
  it("walks each listed folder, nodes in the order first met", () => {
    const tree = buildFolderTree(["Drums/", "Drums/Kicks/", "FX/", "Drums/Snares/", "FX/Whoosh/Long/"], "/");
    expect(tree.map((n) => n.name)).toEqual(["Drums", "FX"]);
    expect(tree[0].children.map((n) => n.relativePath)).toEqual(["Drums/Kicks/", "Drums/Snares/"]);
    // A folder listed only through a deeper one is still made.
    expect(tree[1].children[0].children[0]).toMatchObject({ name: "Long", relativePath: "FX/Whoosh/Long/" });
    expect(tree[0].children[0].displayPath).toBe("Drums/Kicks/");
  });

  it("shows folders with backslashes and no trailing separator where the platform uses them", () => {
    const tree = buildFolderTree(["Drums/Kicks"], "\\");
    expect(tree[0].children[0]).toMatchObject({ relativePath: "Drums/Kicks/", displayPath: "Drums\\Kicks" });
  });

  it("finds the folders below a favourite folder", () => {
    const tree = buildFolderTree(["Drums/Kicks/", "Drums/Snares/"], "/");
    expect(subtreeAt(tree, "Drums/").map((n) => n.name)).toEqual(["Kicks", "Snares"]);
    expect(subtreeAt(tree, "").map((n) => n.name)).toEqual(["Drums"]);
    expect(subtreeAt(tree, "Nope/")).toEqual([]);
  });
});

describe("refusals", () => {
  it.each([
    { pair: e("Drums/"), exclusions: [], disabled: [], expected: null },
    {
      pair: e("Drums/Kicks/"),
      exclusions: [e("Drums/")],
      disabled: [],
      expected: { kind: "excluded", blocker: e("Drums/"), message: "Can't scope to an excluded folder. Include Drums again first." },
    },
    {
      pair: e("Drums/"),
      exclusions: [e()],
      disabled: [],
      expected: { kind: "excluded", blocker: e(), message: "Can't scope to an excluded folder. Include sfx again first." },
    },
    {
      pair: e("Drums/"),
      exclusions: [e("Drums/")],
      disabled: [L],
      expected: { kind: "disabled", blocker: e(), message: "Can't scope to a disabled library. Enable sfx first." },
    },
    { pair: e("Drums/", M), exclusions: [e("Drums/")], disabled: [L], expected: null },
  ])("$pair.library_root $pair.folder_path", ({ pair, exclusions, disabled, expected }) => {
    expect(refusalFor(pair, exclusions, disabled, name)).toEqual(expected);
  });

  it.each([
    { pair: e("FX/"), exclusions: [e("FX/")], expected: { kind: "include", text: "Include again", blocker: e("FX/") } },
    {
      pair: e("FX/Whoosh/"),
      exclusions: [e("Drums/"), e("FX/")],
      expected: { kind: "include", text: "Include FX again", blocker: e("FX/") },
    },
    { pair: e("FX/Whoosh/"), exclusions: [e()], expected: { kind: "include", text: "Include sfx again", blocker: e() } },
    { pair: e("FX/"), exclusions: [e("Drums/")], expected: { kind: "exclude", text: "Exclude from search" } },
  ])("the folder menu of $pair.folder_path begins with $expected.text", ({ pair, exclusions, expected }) => {
    expect(folderMenuHead(pair, exclusions, name)).toEqual(expected);
  });

  it("with the exclusion list full, a folder not excluded shows the disabled limit line", () => {
    const full = Array.from({ length: MAX_EXCLUSIONS }, (_, i) => e(`F${i}/`, M));
    expect(folderMenuHead(e("FX/"), full, name)).toEqual({
      kind: "full",
      text: "Exclusion limit reached (200)",
      title: "Remove one of the 200 current exclusions first, or disable the whole library.",
    });
    expect(folderMenuHead(e("F3/", M), full, name).kind).toBe("include");
  });
});

describe("what a click makes of the scope", () => {
  const drums: ScopeRecord = { library_root: L, folder_path: "Drums/" };
  const favDrums: ScopeRecord = { library_root: L, folder_path: "Drums/", favorites_only: true };
  const allFavs: ScopeRecord = { library_root: "", favorites_only: true };
  const collection: ScopeRecord = { library_root: "", favorites_only: true, collection_id: 4 };
  const two: ScopeRecord = { library_root: L, folder_path: "Drums/", scopes: [e("Drums/"), e("Birds/", M)] };

  it.each([
    { name: "a library", current: null, pair: e(), mod: false, fav: false, expected: { library_root: L } },
    { name: "a folder", current: null, pair: e("Drums/"), mod: false, fav: false, expected: drums },
    { name: "the only chosen folder again: all files", current: drums, pair: e("Drums/"), mod: false, fav: false, expected: null },
    { name: "another folder replaces it", current: drums, pair: e("FX/"), mod: false, fav: false, expected: { library_root: L, folder_path: "FX/" } },
    { name: "a modifier adds a second folder", current: drums, pair: e("Birds/", M), mod: true, fav: false, expected: two },
    {
      name: "a modifier on a chosen folder takes it out",
      current: two,
      pair: e("Drums/"),
      mod: true,
      fav: false,
      expected: { library_root: M, folder_path: "Birds/" },
    },
    { name: "a modifier on the last chosen folder: all files", current: drums, pair: e("Drums/"), mod: true, fav: false, expected: null },
    {
      name: "several folders: a plain click on one keeps only it",
      current: two,
      pair: e("Drums/"),
      mod: false,
      fav: false,
      expected: drums,
    },
    { name: "a modifier while a favourites scope is chosen picks the folder alone", current: favDrums, pair: e("FX/"), mod: true, fav: false, expected: { library_root: L, folder_path: "FX/" } },
    { name: "a favourite folder", current: null, pair: e("Drums/"), mod: false, fav: true, expected: favDrums },
    { name: "a favourite folder again: all files", current: favDrums, pair: e("Drums/"), mod: false, fav: true, expected: null },
    {
      name: "a favourite folder with a modifier joins another favourite folder",
      current: favDrums,
      pair: e("Birds/", M),
      mod: true,
      fav: true,
      expected: { ...favDrums, scopes: [e("Drums/"), e("Birds/", M)] },
    },
    { name: "a favourite folder with a modifier from all favourites picks it alone", current: allFavs, pair: e("Drums/"), mod: true, fav: true, expected: favDrums },
    { name: "a favourite folder with a modifier from a collection picks it alone", current: collection, pair: e("Drums/"), mod: true, fav: true, expected: favDrums },
    { name: "a library folder with the same path as a chosen favourite folder is chosen anew", current: favDrums, pair: e("Drums/"), mod: false, fav: false, expected: drums },
  ])("$name", ({ current, pair, mod, fav, expected }) => {
    expect(scopeAfterPick(current as ScopeRecord | null, pair, mod, fav)).toEqual(expected);
  });

  it("a row shows chosen only in its own tree", () => {
    expect(pairSelected(two, e("Birds/", M), false)).toBe(true);
    expect(pairSelected(two, e("Birds/", M), true)).toBe(false);
    expect(pairSelected(favDrums, e("Drums/"), true)).toBe(true);
    expect(pairSelected(favDrums, e("Drums/"), false)).toBe(false);
    expect(pairSelected(allFavs, e(""), true)).toBe(false);
  });

  it("the show-all row counts the folders chosen together", () => {
    expect(showAllText(drums)).toBe("← Show all files");
    expect(showAllText(two)).toBe("← Show all files (2 folders selected)");
  });
});

describe("favourite folders", () => {
  it("are labelled by name, else library and folder, and sorted by label", () => {
    const folders = new Map<string, FavoriteFolder>([
      ["a", { library_root: L, folder_path: "Drums/Kicks/", display_name: null }],
      ["b", { library_root: M, folder_path: "", display_name: null }],
      ["c", { library_root: L, folder_path: "FX/", display_name: "Best FX" }],
    ]);
    expect(favoriteFolderEntries(folders, name, "/").map((f) => [f.label, f.physicalLabel])).toEqual([
      ["Best FX", "sfx › FX"],
      ["field", "field"],
      ["sfx › Drums/Kicks", "sfx › Drums/Kicks"],
    ]);
  });
});

describe("menus open at the pointer", () => {
  it.each([
    [{ x: 100, y: 100 }, { x: 100, y: 100 }],
    [{ x: 1150, y: 100 }, { x: 1010, y: 100 }],
    [{ x: 100, y: 790 }, { x: 100, y: 740 }],
  ])("at %j keeping 190 px right and 60 px below: %j", (at, expected) => {
    expect(menuOrigin(at.x, at.y, { width: 1200, height: 800 }, { right: 190, bottom: 60 })).toEqual(expected);
  });
});
