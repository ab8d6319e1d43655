import { describe, expect, it } from "vitest";
import {
  displayFolderPath,
  emptyFavoritesState,
  etaText,
  exclusionKey,
  favoritesFromReply,
  inFavoriteFolder,
  isFavorite,
  isFavoriteFolder,
  joinDisplayPath,
  lastPathComponent,
  libraryLabel,
  libraryLabelAmong,
  libraryLabels,
  longTime,
  placeMenu,
  platformSeparator,
  progressLine,
  progressParts,
  rulerTime,
  scopeLabel,
  scopeSignature,
  shortTime,
  withStarEpoch,
  type PathDisplay,
} from "./scopeHelpers";

const favs = favoritesFromReply({
  paths: ["/L/Hits/Old/boom.wav"],
  folders: [
    { library_root: "/L", folder_path: "Hits" },
    { library_root: "/M", folder_path: null, display_name: "Mine" },
  ],
  exclusions: [
    { library_root: "/L", relative_path: "Hits\\Old\\boom.wav" },
    { library_root: "/L", relative_path: "Hits/quiet.wav" },
  ],
  collections: [
    { id: 1, name: "Doors", parent_id: null },
    { id: 2, name: "Creaks", parent_id: 1, excluded: [{ library_root: "/L", relative_path: "a\\b.wav" }] },
    { id: 3, name: "Loop", parent_id: 4 },
    { id: 4, name: "Back", parent_id: 3 },
  ],
});

const row = (relative_path: string, library_root = "/L") => ({
  file_path: `${library_root}/${relative_path}`,
  library_root,
  relative_path,
});

describe("favourites", () => {
  it("builds a loaded state with defaults and slash-normalised exclusions", () => {
    expect(favs.loaded).toBe(true);
    expect(favs.folders.get('["/M",""]')).toEqual({ library_root: "/M", folder_path: "", display_name: "Mine" });
    expect(favs.folders.get('["/L","Hits"]')?.display_name).toBeNull();
    expect(favs.exclusionKeys.has(exclusionKey("/L", "Hits/Old/boom.wav"))).toBe(true);
    expect(favs.collections.get(2)?.excluded).toEqual([{ library_root: "/L", relative_path: "a/b.wav" }]);
    expect(favs.collections.get(1)).toMatchObject({ files: [], folders: [], parent_id: null });
    expect(emptyFavoritesState().loaded).toBe(false);
  });

  it.each([
    ["starred by path even though excluded", row("Hits/Old/boom.wav"), true],
    ["in a favourite folder but excluded", row("Hits/quiet.wav"), false],
    ["in a favourite folder", row("Hits/Kicks/k1.wav"), true],
    ["in a folder that only shares a prefix with a favourite", row("Hits2/k.wav"), false],
    ["in a favourite whole library", row("deep/x.wav", "/M"), true],
    ["in another library", row("Hits/x.wav", "/N"), false],
    ["backslash relative path in a favourite folder", row("Hits\\Kicks\\k.wav"), true],
  ])("a row %s: %s", (_name, r, expected) => {
    expect(isFavorite(r, favs)).toBe(expected);
  });

  it("needs a library root and at least one folder", () => {
    expect(inFavoriteFolder({ library_root: "", relative_path: "Hits/a.wav" }, favs.folders)).toBe(false);
    expect(inFavoriteFolder(row("Hits/a.wav"), new Map())).toBe(false);
    expect(isFavoriteFolder("/L", "Hits", favs.folders)).toBe(true);
    expect(isFavoriteFolder("/M", undefined, favs.folders)).toBe(true);
    expect(isFavoriteFolder("/L", "Hits/Kicks", favs.folders)).toBe(false);
  });

  it.each([
    ["a new starred path raises the epoch", { paths: ["a", "b"], exclusions: [] }, 4],
    ["a removed exclusion raises the epoch", { paths: ["a"], exclusions: [] }, 4],
    ["an unstarred path does not", { paths: [], exclusions: [{ library_root: "/L", relative_path: "x" }] }, 3],
    ["a new exclusion does not", { paths: ["a"], exclusions: [{ library_root: "/L", relative_path: "x" }, { library_root: "/L", relative_path: "y" }] }, 3],
  ])("%s", (_name, reply, epoch) => {
    const prev = { ...favoritesFromReply({ paths: ["a"], exclusions: [{ library_root: "/L", relative_path: "x" }] }), starEpoch: 3 };
    expect(withStarEpoch(prev, favoritesFromReply(reply)).starEpoch).toBe(epoch);
  });

  it("does not raise the epoch on the first load", () => {
    expect(withStarEpoch(emptyFavoritesState(), favoritesFromReply({ paths: ["a"] })).starEpoch).toBe(0);
  });
});

describe("labels and paths", () => {
  it.each([
    ["/a/b/", "b"],
    ["C:\\Sounds\\Foley", "Foley"],
    ["plain", "plain"],
    ["/", ""],
  ])("lastPathComponent(%j) = %j", (p, expected) => {
    expect(lastPathComponent(p)).toBe(expected);
  });

  it.each([
    ["c:", undefined, "C:\\"],
    ["d:\\\\", undefined, "D:\\"],
    ["/Volumes/A/SFX", undefined, "SFX"],
    ["/", undefined, "/"],
    ["/mnt/x1", { "/mnt/x1": "/media/me/Field Recordings" }, "Field Recordings"],
  ])("libraryLabel(%j)", (root, sources, expected) => {
    expect(libraryLabel(root, sources)).toBe(expected);
  });

  it("numbers later roots that share a folder name", () => {
    const roots = ["/Volumes/A/SFX", "/Users/me/SFX", "/x/Foley", "/y/SFX"];
    expect([...libraryLabels(roots).values()]).toEqual(["SFX", "SFX (Library02)", "Foley", "SFX (Library03)"]);
    expect(libraryLabelAmong("/y/SFX", roots)).toBe("SFX (Library03)");
    expect(libraryLabelAmong("/not/listed", roots)).toBe("listed");
  });

  it.each([
    ["Drums/Kicks/", "/", "Drums/Kicks"],
    ["Drums/Kicks", "\\", "Drums\\Kicks"],
  ])("displayFolderPath(%j, %j)", (p, sep, expected) => {
    expect(displayFolderPath(p, sep)).toBe(expected);
  });

  it.each([
    ["/L", "a/b.wav", "/", "/L/a/b.wav"],
    ["C:\\", "a/b.wav", "\\", "C:\\a\\b.wav"],
    ["C:\\L", "a/b.wav", "\\", "C:\\L\\a\\b.wav"],
    ["", "a/b.wav", "/", "a/b.wav"],
    ["/", "a.wav", "/", "/a.wav"],
  ])("joinDisplayPath(%j, %j, %j)", (prefix, rel, sep, expected) => {
    expect(joinDisplayPath(prefix, rel, sep)).toBe(expected);
  });

  it.each([
    ["Win32", "", "\\"],
    ["", "Mozilla/5.0 (Windows NT 10.0)", "\\"],
    ["Linux x86_64", "Mozilla/5.0 (X11; Linux)", "/"],
  ])("platformSeparator(%j, %j)", (platform, ua, expected) => {
    expect(platformSeparator(platform, ua)).toBe(expected);
  });
});

describe("scope labels", () => {
  const roots = ["/L", "/M", "/z/L"];
  const display: PathDisplay = { sourcePaths: {}, sep: "/" };
  it.each([
    ["no scope", null, null],
    ["a library", { library_root: "/z/L" }, "L (Library02)"],
    ["a folder", { library_root: "/L", folder_path: "Drums/Kicks/" }, "L › Drums/Kicks"],
    [
      "two folders",
      { library_root: "/L", scopes: [{ library_root: "/L", folder_path: "Drums/Kicks" }, { library_root: "/M" }] },
      "2 folders: Kicks, M",
    ],
    ["a collection, top down", { library_root: "", favorites_only: true, collection_id: 2 }, "Favorites › Doors › Creaks"],
    ["a collection in a parent loop", { library_root: "", favorites_only: true, collection_id: 3 }, "Favorites › Back › Loop"],
    ["an unknown collection", { library_root: "", favorites_only: true, collection_id: 99 }, "Favorites"],
    ["all favourites", { library_root: "", favorites_only: true }, "Favorites"],
    ["a named favourite folder", { library_root: "/M", favorites_only: true }, "Favorites › Mine"],
    ["an unnamed favourite folder", { library_root: "/L", folder_path: "Hits", favorites_only: true }, "Favorites › L › Hits"],
    [
      "several favourite folders",
      { library_root: "/L", favorites_only: true, scopes: [{ library_root: "/L", folder_path: "Hits" }, { library_root: "/M" }] },
      "Favorites · 2 folders: Hits, Mine",
    ],
  ])("%s", (_name, scope, expected) => {
    expect(scopeLabel(scope, roots, display, favs.folders, favs.collections)).toBe(expected);
  });

  it("shows folder paths with the platform separator", () => {
    expect(scopeLabel({ library_root: "/L", folder_path: "a/b" }, roots, { sourcePaths: {}, sep: "\\" }, new Map(), new Map())).toBe(
      "L › a\\b",
    );
  });

  it("signs scopes independently of entry order", () => {
    const a = { library_root: "/L", scopes: [{ library_root: "/L", folder_path: "x" }, { library_root: "/M" }] };
    const b = { library_root: "/L", scopes: [{ library_root: "/M", folder_path: "" }, { library_root: "/L", folder_path: "x" }] };
    expect(scopeSignature(a)).toBe(scopeSignature(b));
    expect(scopeSignature(null)).toBe("");
    expect(scopeSignature({ library_root: "", favorites_only: true, collection_id: 4 })).toBe(
      '[true,"","",["collection",4]]',
    );
  });
});

describe("times", () => {
  it.each([
    [0.04, "0:00.0"],
    [0.44, "0:00.4"],
    [0.96, "0:01"],
    [1, "0:01"],
    [61.9, "1:01"],
    [3599.99, "59:59"],
  ])("shortTime(%d) = %s", (s, t) => expect(shortTime(s)).toBe(t));

  it.each([
    [61.2345, "1:01.235"],
    [0, "0:00.000"],
    [59.9996, "1:00.000"],
  ])("longTime(%d) = %s", (s, t) => expect(longTime(s)).toBe(t));

  it.each([
    [5.5, "0:05.5"],
    [65, "1:05"],
    [0.25, "0:00.3"],
    [59.999, "1:00"],
  ])("rulerTime(%d) = %s", (s, t) => expect(rulerTime(s)).toBe(t));
});

describe("indexing progress", () => {
  it.each([
    [undefined, ""],
    [0, ""],
    [42.4, "~42s remaining"],
    [75, "~1m 15s remaining"],
    [119.6, "~2m 00s remaining"],
  ])("etaText(%j) = %j", (s, t) => expect(etaText(s)).toBe(t));

  it("reads label, file, counters and eta", () => {
    const p = { stage_label: "Indexing", stage_filename: "kick.wav", current: 3, total: 10, eta_seconds: 75 };
    expect(progressParts(p)).toEqual({ label: "Indexing", filename: "kick.wav", counters: "3/10  ~1m 15s remaining" });
    expect(progressLine(p)).toBe("Indexing kick.wav  3/10  ~1m 15s remaining");
    expect(progressLine({ ...p, eta_seconds: null })).toBe("Indexing kick.wav  3/10");
    expect(progressParts({ stage_label: "Scanning", current: 1, total: 2 })).toEqual({
      label: "Scanning",
      filename: null,
      counters: null,
    });
    expect(progressLine({ stage_label: "Scanning" })).toBe("Scanning");
  });
});

describe("popup menu placement", () => {
  const win = { width: 1000, height: 600 };
  it.each([
    ["fits where opened", { x: 100, y: 100 }, { left: 100, top: 100 }],
    ["opened 10 px from the right edge", { x: 990, y: 100 }, { left: 1000 - 220 - 4, top: 100 }],
    ["opened near the bottom", { x: 100, y: 590 }, { left: 100, top: 600 - 200 - 4 }],
    ["opened off the top-left", { x: -20, y: -5 }, { left: 4, top: 4 }],
  ])("%s", (_name, at, expected) => {
    expect(placeMenu({ ...at, width: 220, height: 200 }, win)).toEqual(expected);
  });
});
