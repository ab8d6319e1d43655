import { describe, expect, it, vi } from "vitest";
import type { ScopeEntry, SidecarEnvelope } from "../lib/sidecarTypes";
import { LibraryActions, NEW_FOLDER_PROMPT } from "./libraryActions";

const ok = <T>(data?: T): Promise<SidecarEnvelope<T>> => Promise.resolve({ success: true, data });

function setup(opts: { picked?: string | null | Error; prompted?: string | null } = {}) {
  const calls: string[] = [];
  const client = {
    remapLibrary: vi.fn((oldRoot: string, newRoot: string, force: boolean) => {
      calls.push(`remap ${oldRoot} -> ${newRoot}${force ? " forced" : ""}`);
      return ok({ new_root: newRoot, fingerprint_drift: { checked: 40, changed: 3 } });
    }),
    rehashLibrary: vi.fn(() => ok({ refreshed: 3 })),
    ignoreLibrary: vi.fn(() => ok({})),
    setLibraryEnabled: vi.fn(() => ok<{ reaudit_error?: string }>({})),
  };
  let exclusions: ScopeEntry[] = [
    { library_root: "/a", folder_path: "x/" },
    { library_root: "/b", folder_path: "y/" },
  ];
  const search = {
    getSnapshot: () => ({ excludedScopes: exclusions }),
    setSelectedScope: vi.fn(() => calls.push("scope cleared")),
    resetHistory: vi.fn(() => calls.push("history reset")),
    clearSearch: vi.fn(() => calls.push("search cleared")),
    setExcludedScopes: vi.fn((list: ScopeEntry[]) => (exclusions = list)),
    refetchCurrentView: vi.fn(() => calls.push("view fetched")),
  };
  const library = {
    refresh: vi.fn(async () => void calls.push("status")),
    rescan: vi.fn(async () => void calls.push("rescan")),
    removeLibrary: vi.fn(async () => 12),
  };
  const readFavorites = vi.fn(async () => void calls.push("favorites"));
  const removal = { run: vi.fn(async (_n: string, remove: () => Promise<number>, follow: () => Promise<unknown>) => {
    await remove();
    await follow();
  }) };
  const setNotice = vi.fn();
  const promptText = vi.fn(() => opts.prompted ?? null);
  const actions = new LibraryActions({
    client,
    library,
    search,
    readFavorites,
    removal,
    pickFolder: vi.fn(async () => {
      if (opts.picked instanceof Error) throw opts.picked;
      return opts.picked === undefined ? "/new/Field" : opts.picked;
    }),
    promptText,
    libraryName: (root) => root.split("/").pop()!,
    setNotice,
  });
  return { actions, client, search, library, calls, setNotice, removal, promptText, exclusions: () => exclusions };
}

describe("re-linking a library", () => {
  it("the picked folder is remapped; the drift becomes the relocated notice; the search starts over", async () => {
    const t = setup();
    expect(await t.actions.locate("/old/Field")).toBeNull();
    expect(t.calls).toEqual([
      "remap /old/Field -> /new/Field",
      "scope cleared",
      "history reset",
      "search cleared",
      "favorites",
      "status",
    ]);
    expect(t.actions.getSnapshot().relocation).toEqual({ root: "/new/Field", checked: 40, changed: 3 });
  });

  it("no changed timestamps: no notice", async () => {
    const t = setup();
    t.client.remapLibrary.mockImplementationOnce(() => ok({ new_root: "/n", fingerprint_drift: { checked: 4, changed: 0 } }));
    await t.actions.locate("/old");
    expect(t.actions.getSnapshot().relocation).toBeNull();
  });

  it.each([
    ["the picker is cancelled", { picked: null }, null, false],
    ["the picker fails: the page's prompt asks instead", { picked: new Error("no dialog"), prompted: "/typed" }, "/typed", true],
    ["the prompt answers nothing", { picked: new Error("no dialog"), prompted: "" }, null, true],
  ])("%s", async (_name, opts, remapped, prompted) => {
    const t = setup(opts);
    expect(await t.actions.locate("/old")).toBeNull();
    if (remapped) expect(t.client.remapLibrary).toHaveBeenCalledWith("/old", remapped, false);
    else expect(t.client.remapLibrary).not.toHaveBeenCalled();
    expect(t.promptText.mock.calls).toEqual(prompted ? [[NEW_FOLDER_PROMPT]] : []);
  });

  it("a folder that does not look like the library: its text comes back, and using it anyway forces the last pick", async () => {
    const t = setup();
    const doubt = "The folder /new/Field doesn't look like Field: only 1 of 4 checked files are there.";
    t.client.remapLibrary.mockImplementationOnce(() => Promise.resolve({ success: false, error: doubt }));
    expect(await t.actions.locate("/old/Field")).toBe(doubt);
    expect(t.calls).not.toContain("search cleared");
    expect(await t.actions.forceLast("/old/Field")).toBeNull();
    expect(t.client.remapLibrary).toHaveBeenLastCalledWith("/old/Field", "/new/Field", true);
    expect(await t.actions.forceLast("/old/Field")).toBe("Pick a folder first");
  });

  it("a failed request answers the generic text", async () => {
    const t = setup();
    t.client.remapLibrary.mockImplementationOnce(() => Promise.reject(new Error("down")));
    expect(await t.actions.locate("/old")).toBe("Failed to relocate library");
  });

  it("refreshing the fingerprints clears the notice and the status is read again", async () => {
    const t = setup();
    await t.actions.locate("/old/Field");
    await t.actions.refreshFingerprints();
    expect(t.client.rehashLibrary).toHaveBeenCalledWith("/new/Field");
    expect(t.actions.getSnapshot().relocation).toBeNull();
  });
});

describe("ignoring and enabling", () => {
  it("a dismissed prompt stays away until the library is un-ignored", async () => {
    const t = setup();
    t.actions.dismissOffline("/gone");
    expect(t.actions.getSnapshot().dismissed.has("/gone")).toBe(true);
    await t.actions.setIgnored("/gone", true);
    expect(t.actions.getSnapshot().dismissed.has("/gone")).toBe(true);
    await t.actions.setIgnored("/gone", false);
    expect(t.actions.getSnapshot().dismissed.has("/gone")).toBe(false);
    expect(t.client.ignoreLibrary).toHaveBeenCalledWith("/gone", false);
  });

  it("disabling drops that library's exclusions and fetches the view again", async () => {
    const t = setup();
    expect(await t.actions.setEnabled("/a", false)).toBeNull();
    expect(t.exclusions()).toEqual([{ library_root: "/b", folder_path: "y/" }]);
    expect(t.calls.slice(-2)).toEqual(["status", "view fetched"]);
  });

  it("the sidebar's re-enable shows what the service answered", async () => {
    const t = setup();
    t.client.setLibraryEnabled.mockImplementationOnce(() => ok({ reaudit_error: "The library's folder cannot be reached" }));
    await t.actions.setLibraryEnabled("/a", true);
    expect(t.setNotice).toHaveBeenCalledWith("The library's folder cannot be reached");
    t.client.setLibraryEnabled.mockImplementationOnce(() => Promise.resolve({ success: false }));
    await t.actions.setLibraryEnabled("/a", true);
    expect(t.setNotice).toHaveBeenLastCalledWith("Could not change this library");
    expect(t.exclusions()).toHaveLength(2);
  });
});

describe("removing and re-scanning", () => {
  it("a removal runs through the removal notice, then the search starts over and the favourites are read", async () => {
    const t = setup();
    await t.actions.removeLibrary("/lib/Field");
    expect(t.removal.run.mock.calls[0][0]).toBe("Field");
    expect(t.calls).toEqual(["scope cleared", "history reset", "search cleared", "favorites"]);
  });

  it("a re-scan starts the search over", async () => {
    const t = setup();
    await t.actions.rescan(true, ["/a"]);
    expect(t.library.rescan).toHaveBeenCalledWith(true, ["/a"]);
    expect(t.calls).toEqual(["rescan", "scope cleared", "history reset", "search cleared"]);
  });
});
