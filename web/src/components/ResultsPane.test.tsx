import { createRef } from "react";
import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { row } from "./fakeAppServices";
import { ResultsPane, type ResultsPaneSearch } from "./ResultsPane";

const noop = () => {};
const list = {
  onSelect: noop,
  onPreview: noop,
  onActivate: noop,
  onTempPreview: noop,
  onEndTempPreview: noop,
  onToggleSelect: noop,
  onExtendSelect: noop,
};

function renderPane(isSearching: boolean, over: Partial<ResultsPaneSearch> = {}) {
  const s: ResultsPaneSearch = {
    results: Array.from({ length: 100 }, (_, i) => row(i + 1)),
    loading: false,
    isSearching,
    filters: null,
    query: isSearching ? "door" : "",
    alpha: 0.5,
    selectedScope: null,
    hasMore: true,
    browseTotal: 150,
    error: null,
    ...over,
  };
  const search = { loadMore: vi.fn(), setFilters: vi.fn(), setAlpha: vi.fn() };
  render(
    <ResultsPane
      s={s}
      search={search}
      scopeText={null}
      scrollRef={createRef<HTMLDivElement>()}
      density="compact"
      onStepDensity={noop}
      list={list}
    />,
  );
  return search;
}

describe("paging by scrolling the results", () => {
  // 5000 px of rows in a 600 px window: the end is at scrollTop 4400.
  it.each([
    { name: "150 px from the end while browsing", scrollTop: 4250, searching: false, loads: true },
    { name: "199 px from the end while browsing", scrollTop: 4201, searching: false, loads: true },
    { name: "200 px from the end while browsing", scrollTop: 4200, searching: false, loads: false },
    { name: "1000 px from the end while browsing", scrollTop: 3400, searching: false, loads: false },
    { name: "at the end while a search runs", scrollTop: 4400, searching: true, loads: false },
  ])("$name: rows requested = $loads", ({ scrollTop, searching, loads }) => {
    const search = renderPane(searching);
    const scroller = screen.getByTestId("results-scroll");
    Object.defineProperties(scroller, {
      scrollHeight: { configurable: true, value: 5000 },
      clientHeight: { configurable: true, value: 600 },
      scrollTop: { configurable: true, value: scrollTop },
    });
    fireEvent.scroll(scroller);
    expect(search.loadMore).toHaveBeenCalledTimes(loads ? 1 : 0);
  });

  it("a search still pages with its own button", () => {
    const search = renderPane(true);
    fireEvent.click(screen.getByRole("button", { name: "Load More" }));
    expect(search.loadMore).toHaveBeenCalledTimes(1);
  });
});

describe("an empty place while browsing", () => {
  it.each([
    {
      name: "a collection",
      scope: { favorites_only: true, library_root: "", collection_id: 4 },
      text: "Nothing in this collection yet. Right-click a sound or a folder and choose Add to collection.",
    },
    {
      name: "all favourites",
      scope: { favorites_only: true, library_root: "" },
      text: "No favorites yet. Star sounds to collect them here.",
    },
    {
      name: "a favourite folder",
      scope: { favorites_only: true, library_root: "/lib/sfx", folder_path: "doors" },
      text: "No favorites yet. Star sounds to collect them here.",
    },
    { name: "a folder", scope: { library_root: "/lib/sfx", folder_path: "doors" }, text: "No files in this location." },
    { name: "the whole library", scope: null, text: "No files indexed yet." },
  ])("$name says: $text", ({ scope, text }) => {
    renderPane(false, { results: [], browseTotal: 0, hasMore: false, selectedScope: scope });
    expect(screen.getByTestId("results-scroll").querySelector(".sonvex-empty")?.textContent).toBe(text);
  });

  it("says nothing while the rows are still loading", () => {
    renderPane(false, { results: [], loading: true, selectedScope: { favorites_only: true, library_root: "" } });
    expect(screen.getByTestId("results-scroll").querySelector(".sonvex-empty")).toBeNull();
  });
});
