import { describe, expect, it } from "vitest";
import {
  applyFavoriteSteps,
  applyFolderToggle,
  folderNameFailureText,
  inverseStep,
  planFavoriteToggle,
  planFolderToggle,
  revertFavoriteSteps,
  revertFolderToggle,
  starFailureText,
  withFolderEntry,
  withFolderName,
} from "./favoriteEdits";
import { INDEX_DAMAGED_TEXT, SERVICE_UNANSWERED_TEXT } from "./serviceErrors";
import { exclusionKey, favoriteFolderKey, favoritesFromReply, isFavorite, type FavoritesReply } from "./scopeHelpers";

const ROOT = "/lib/sfx";
const sound = (rel: string, root: string | null = ROOT) => ({
  file_path: `${root ?? "/elsewhere"}/${rel}`,
  library_root: root ?? "",
  relative_path: rel,
});

function state(reply: FavoritesReply) {
  return favoritesFromReply(reply);
}

describe("what toggling a sound's star sends", () => {
  const door = sound("doors/door.wav");
  it.each([
    { name: "a plain sound gets a star", reply: {}, steps: [{ kind: "star", file_path: door.file_path }] },
    {
      name: "a starred sound loses its star",
      reply: { paths: [door.file_path] },
      steps: [{ kind: "unstar", file_path: door.file_path }],
    },
    {
      name: "a sound in a favourite folder is excluded from it",
      reply: { folders: [{ library_root: ROOT, folder_path: "doors/" }] },
      steps: [{ kind: "exclude", library_root: ROOT, relative_path: "doors/door.wav" }],
    },
    {
      name: "a starred sound in a favourite folder loses the star and is excluded, so it stops counting",
      reply: { paths: [door.file_path], folders: [{ library_root: ROOT, folder_path: "" }] },
      steps: [
        { kind: "unstar", file_path: door.file_path },
        { kind: "exclude", library_root: ROOT, relative_path: "doors/door.wav" },
      ],
    },
    {
      name: "a sound excluded from a favourite folder only loses the exclusion",
      reply: {
        folders: [{ library_root: ROOT, folder_path: "doors/" }],
        exclusions: [{ library_root: ROOT, relative_path: "doors/door.wav" }],
      },
      steps: [{ kind: "include", library_root: ROOT, relative_path: "doors/door.wav" }],
    },
    {
      name: "an exclusion left behind by an unstarred folder goes, and the sound is starred",
      reply: { exclusions: [{ library_root: ROOT, relative_path: "doors/door.wav" }] },
      steps: [
        { kind: "star", file_path: door.file_path },
        { kind: "include", library_root: ROOT, relative_path: "doors/door.wav" },
      ],
    },
    {
      name: "a folder only matches whole segments: doors2 is not doors",
      reply: { folders: [{ library_root: ROOT, folder_path: "doors2/" }] },
      steps: [{ kind: "star", file_path: door.file_path }],
    },
  ])("$name", ({ reply, steps }) => {
    expect(planFavoriteToggle(door, state(reply as FavoritesReply))).toEqual(steps);
  });

  it("a row without a file path sends nothing", () => {
    expect(planFavoriteToggle({ ...door, file_path: "" }, state({}))).toEqual([]);
  });

  it("every plan flips whether the sound counts as a favourite", () => {
    const replies: FavoritesReply[] = [
      {},
      { paths: [door.file_path] },
      { folders: [{ library_root: ROOT, folder_path: "doors/" }] },
      { paths: [door.file_path], folders: [{ library_root: ROOT, folder_path: "" }] },
      { folders: [{ library_root: ROOT }], exclusions: [{ library_root: ROOT, relative_path: "doors/door.wav" }] },
      { exclusions: [{ library_root: ROOT, relative_path: "doors/door.wav" }] },
    ];
    for (const r of replies) {
      const before = state(r);
      const after = applyFavoriteSteps(before, planFavoriteToggle(door, before));
      expect(isFavorite(door, after)).toBe(!isFavorite(door, before));
    }
  });

  it("each step has an inverse that undoes it", () => {
    const before = state({ paths: [door.file_path], folders: [{ library_root: ROOT }] });
    for (const step of planFavoriteToggle(door, before)) {
      const there = applyFavoriteSteps(before, [step]);
      const back = applyFavoriteSteps(there, [inverseStep(step)]);
      expect([...back.filePaths]).toEqual([...before.filePaths]);
      expect([...back.exclusionKeys]).toEqual([...before.exclusionKeys]);
    }
  });
});

describe("the optimistic change and its exact undo", () => {
  const door = sound("doors/door.wav");
  const bell = sound("bells/bell.wav");

  it("unstarring also takes the path out of every collection that lists it", () => {
    const before = state({
      paths: [door.file_path],
      collections: [
        { id: 1, name: "Doors", files: [bell.file_path, door.file_path] },
        { id: 2, name: "Other", files: [bell.file_path] },
      ],
    });
    const after = applyFavoriteSteps(before, planFavoriteToggle(door, before));
    expect(after.collections.get(1)!.files).toEqual([bell.file_path]);
    expect(after.collections.get(2)).toBe(before.collections.get(2));
  });

  it("the undo restores the star, the exclusion and each collection's list in its old order", () => {
    const before = state({
      paths: [door.file_path],
      folders: [{ library_root: ROOT }],
      collections: [{ id: 1, name: "Doors", files: [bell.file_path, door.file_path, "/x.wav"] }],
    });
    const steps = planFavoriteToggle(door, before);
    const after = applyFavoriteSteps(before, steps);
    const undone = revertFavoriteSteps(after, before, steps);
    expect(undone.filePaths).toEqual(before.filePaths);
    expect(undone.exclusionKeys).toEqual(before.exclusionKeys);
    expect(undone.collections.get(1)!.files).toEqual([bell.file_path, door.file_path, "/x.wav"]);
  });

  it("the undo keeps a change another toggle made meanwhile", () => {
    const before = state({});
    const doorSteps = planFavoriteToggle(door, before);
    const afterDoor = applyFavoriteSteps(before, doorSteps);
    // The second toggle starts from the state the first left.
    const afterBell = applyFavoriteSteps(afterDoor, planFavoriteToggle(bell, afterDoor));
    const undone = revertFavoriteSteps(afterBell, before, doorSteps);
    expect(undone.filePaths.has(door.file_path)).toBe(false);
    expect(undone.filePaths.has(bell.file_path)).toBe(true);
  });

  it("the undo does not bring a path back into a collection deleted meanwhile", () => {
    const before = state({ paths: [door.file_path], collections: [{ id: 1, name: "Doors", files: [door.file_path] }] });
    const steps = planFavoriteToggle(door, before);
    const after = applyFavoriteSteps(before, steps);
    const deleted = { ...after, collections: new Map() };
    expect(revertFavoriteSteps(deleted, before, steps).collections.size).toBe(0);
  });
});

describe("favourite folders", () => {
  const key = favoriteFolderKey(ROOT, "doors/");

  it("adding applies the key with no name; its undo removes that key only", () => {
    const before = state({ folders: [{ library_root: ROOT, folder_path: "bells/" }] });
    const t = planFolderToggle(before, ROOT, "doors/");
    expect(t.adding).toBe(true);
    const after = applyFolderToggle(before, t);
    expect(after.folders.get(key)).toEqual({ library_root: ROOT, folder_path: "doors/", display_name: null });
    const undone = revertFolderToggle(after, t);
    expect([...undone.folders.keys()]).toEqual([favoriteFolderKey(ROOT, "bells/")]);
  });

  it("removing takes the folder out of collections; its undo puts back the name and the filings", () => {
    const before = state({
      folders: [{ library_root: ROOT, folder_path: "doors/", display_name: "Best doors" }],
      collections: [
        {
          id: 1,
          name: "Set",
          folders: [
            { library_root: ROOT, folder_path: "bells/" },
            { library_root: ROOT, folder_path: "doors/" },
          ],
        },
      ],
    });
    const t = planFolderToggle(before, ROOT, "doors/");
    const after = applyFolderToggle(before, t);
    expect(after.folders.has(key)).toBe(false);
    expect(after.collections.get(1)!.folders).toEqual([{ library_root: ROOT, folder_path: "bells/" }]);
    const undone = revertFolderToggle(after, t);
    expect(undone.folders.get(key)?.display_name).toBe("Best doors");
    expect(undone.collections.get(1)!.folders.map((f) => f.folder_path)).toEqual(["bells/", "doors/"]);
  });

  it("a name is applied, and an earlier entry put back only while the folder is still a favourite", () => {
    const before = state({ folders: [{ library_root: ROOT, folder_path: "doors/", display_name: "Old" }] });
    const named = withFolderName(before, key, "");
    expect(named.folders.get(key)?.display_name).toBeNull();
    expect(withFolderEntry(named, key, before.folders.get(key)!).folders.get(key)?.display_name).toBe("Old");
    const gone = { ...named, folders: new Map() };
    expect(withFolderEntry(gone, key, before.folders.get(key)!).folders.size).toBe(0);
  });
});

it("exclusion keys use forward slashes", () => {
  const before = state({ folders: [{ library_root: ROOT }] });
  const row = { file_path: `${ROOT}\\doors\\door.wav`, library_root: ROOT, relative_path: "doors\\door.wav" };
  const after = applyFavoriteSteps(before, planFavoriteToggle(row, before));
  expect(after.exclusionKeys.has(exclusionKey(ROOT, "doors/door.wav"))).toBe(true);
});

describe("what a star says when its change was not saved", () => {
  it.each([
    ["a damaged index", true, "index_damaged: database disk image is malformed", "Couldn't add to Favorites. " + INDEX_DAMAGED_TEXT],
    ["a damaged index, unstarring", false, "index_damaged: file is not a database", "Couldn't remove from Favorites. " + INDEX_DAMAGED_TEXT],
    ["another refusal, in its own sentence", true, "storage_failure: disk I/O error", "Couldn't add to Favorites. Disk I/O error"],
    ["no answer", false, null, "Couldn't remove from Favorites. " + SERVICE_UNANSWERED_TEXT],
    ["a refusal with no words", true, "", "Couldn't add to Favorites. The search service did not say why."],
  ])("%s", (_what, adding, error, text) => {
    expect(starFailureText(adding, error)).toBe(text);
  });

  it("a favourite folder's name not saved gives the same reasons", () => {
    expect(folderNameFailureText("index_damaged: database disk image is malformed")).toBe(
      "Couldn't rename the favorite folder. " + INDEX_DAMAGED_TEXT,
    );
    expect(folderNameFailureText(null)).toBe("Couldn't rename the favorite folder. " + SERVICE_UNANSWERED_TEXT);
  });
});
