import { renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { LibraryStatus } from "../services/libraryService";
import type { SearchController } from "../services/searchController";
import { useLibraryFollow } from "./useLibraryFollow";

function fakeSearch(searching = false) {
  return {
    start: vi.fn(),
    setDisabledRoots: vi.fn(),
    setScopeInHistory: vi.fn(),
    clearAudioEngineWarming: vi.fn(),
    setModelsUnavailable: vi.fn(),
    clearSearch: vi.fn(),
    refreshBrowseInBackground: vi.fn(),
    getSnapshot: () => ({ isSearching: searching }),
  };
}

/** The browse refreshes the hook asks for while the status reads `polls` in turn (the first as it mounts). */
function refreshesOver(polls: Array<[count: number, ingesting: boolean]>, searching = false): number {
  const search = fakeSearch(searching);
  const inputs = (status: LibraryStatus | null) => ({
    search: search as unknown as SearchController,
    status,
    modelReady: true,
    modelsUnavailable: false,
    scopeInHistory: false,
    mainShown: true,
  });
  const status = ([count, ingesting]: [number, boolean]) => ({ file_count: count, is_ingesting: ingesting }) as LibraryStatus;
  const { rerender } = renderHook((s: LibraryStatus | null) => useLibraryFollow(inputs(s)), {
    initialProps: status(polls[0]),
  });
  for (const poll of polls.slice(1)) rerender(status(poll));
  return search.refreshBrowseInBackground.mock.calls.length;
}

describe("the listing follows the index", () => {
  it.each([
    ["a library's first files", [[0, false], [3, false]], 1],
    ["an index run the polls saw end", [[5, false], [5, true], [9, true], [9, false]], 1],
    ["a run over between two polls, as the scan after a located library can be", [[5, false], [9, false]], 1],
    ["a library's files leaving between two polls", [[9, false], [5, false]], 1],
    ["nothing changed", [[5, false], [5, false], [5, false]], 0],
    ["files counted while a run goes on", [[5, false], [5, true], [7, true], [9, true]], 0],
  ] as Array<[string, Array<[number, boolean]>, number]>)("%s", (_what, polls, refreshes) => {
    expect(refreshesOver(polls)).toBe(refreshes);
  });

  it("a search under way is left as it is", () => {
    expect(refreshesOver([[5, false], [9, false]], true)).toBe(0);
  });
});
