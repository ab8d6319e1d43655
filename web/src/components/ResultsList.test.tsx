import { act, fireEvent, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { SELECTION_CHANGED_TEXT } from "../lib/resultRows";
import type { ResultRow } from "../lib/sidecarTypes";
import { row } from "./fakeAppServices";
import { ResultsList, type ResultsListProps, type RowTransfers } from "./ResultsList";

// jsdom has no PointerEvent; a MouseEvent carries the fields the rows read.
if (typeof window.PointerEvent === "undefined") {
  (window as unknown as { PointerEvent: typeof MouseEvent }).PointerEvent = class extends MouseEvent {} as never;
}

function setup(over: Partial<ResultsListProps> = {}) {
  const cb = {
    onSelect: vi.fn(),
    onPreview: vi.fn(),
    onActivate: vi.fn(),
    onTempPreview: vi.fn(),
    onEndTempPreview: vi.fn(),
    onToggleSelect: vi.fn(),
    onExtendSelect: vi.fn(),
    onPlayPause: vi.fn(),
  };
  const results = over.results ?? [row(1), row(2), row(3)];
  render(<ResultsList {...cb} results={results} {...over} />);
  const rowEl = (id: number) => document.querySelector(`[data-file-id="${id}"]`) as HTMLElement;
  return { cb, rowEl };
}

const press = (el: HTMLElement, x = 10, y = 10, mods: Partial<PointerEventInit> = {}) =>
  fireEvent.pointerDown(el, { button: 0, clientX: x, clientY: y, ...mods });
const release = (el: HTMLElement, x = 10, y = 10, mods: Partial<PointerEventInit> = {}) =>
  fireEvent.pointerUp(el, { button: 0, clientX: x, clientY: y, ...mods });

describe("match badges and row marks", () => {
  it.each<[string, Partial<ResultRow>, boolean, string | null, string | null]>([
    ["sonic and keyword", { semantic_score: 0.7, matched_fields: ["file_name", "folder"] }, false, "Hybrid result", "Hybrid result - Sonic similarity + Keyword: file_name, folder"],
    ["sonic only", { semantic_score: 0.2 }, false, "Sonic result", "Sonic result - Sonic similarity"],
    ["keyword only", { matched_fields: ["description"] }, false, "Keyword result", "Keyword result - Keyword: description"],
    ["neither", {}, false, null, null],
    ["browsing never shows one", { semantic_score: 0.7, matched_fields: ["file_name"] }, true, null, null],
  ])("%s", (_name, fields, browsing, label, title) => {
    setup({ results: [row(1, fields)], isBrowsing: browsing });
    const badge = screen.queryByRole("img");
    if (label === null) expect(badge).toBeNull();
    else {
      expect(badge?.getAttribute("aria-label")).toBe(label);
      expect(badge?.getAttribute("title")).toBe(title);
    }
  });

  it("shows the unavailable badge, heard and active marks, and selection marks only for several rows", () => {
    const { rowEl } = setup({
      unavailableSources: new Map([[2, "missing"]]),
      auditionedIds: new Set([3]),
      activeFileId: 1,
      selectedIds: new Set([1, 3]),
    });
    expect(rowEl(2).querySelector(".sonvex-unavailable-badge")?.textContent).toBe("missing");
    expect(rowEl(2).hasAttribute("data-unavailable")).toBe(true);
    expect(rowEl(3).hasAttribute("data-auditioned")).toBe(true);
    expect(rowEl(1).hasAttribute("data-active")).toBe(true);
    expect([1, 2, 3].map((id) => rowEl(id).hasAttribute("data-selected"))).toEqual([true, false, true]);
  });

  it("draws no selection marks for a single selected row", () => {
    const { rowEl } = setup({ selectedIds: new Set([2]) });
    expect(rowEl(2).hasAttribute("data-selected")).toBe(false);
  });

  it("shows the row texts: name, library path, rate, channels, duration", () => {
    const { rowEl } = setup({ results: [row(7, { sample_rate: 22050, channels: 1, duration_seconds: 125 })], libraryPaths: ["/lib/sfx"] });
    expect(rowEl(7).textContent).toContain("door_7.wav");
    expect(rowEl(7).textContent).toContain("sfx/doors/door_7.wav");
    expect(rowEl(7).textContent).toContain("22.05kHz");
    expect(rowEl(7).textContent).toContain("mono");
    expect(rowEl(7).textContent).toContain("2m 5s");
  });
});

describe("pointer gestures", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("a press held 160 ms previews until release and selects nothing", () => {
    const { cb, rowEl } = setup();
    press(rowEl(2));
    act(() => void vi.advanceTimersByTime(159));
    expect(cb.onTempPreview).not.toHaveBeenCalled();
    act(() => void vi.advanceTimersByTime(1));
    expect(cb.onTempPreview).toHaveBeenCalledWith(expect.objectContaining({ id: 2 }));
    release(rowEl(2));
    expect(cb.onEndTempPreview).toHaveBeenCalledTimes(1);
    expect(cb.onPreview).not.toHaveBeenCalled();
  });

  it("a quick click previews the row with its index; a press moved 7 px does nothing", () => {
    const { cb, rowEl } = setup();
    press(rowEl(3));
    release(rowEl(3), 12, 11);
    expect(cb.onPreview).toHaveBeenCalledWith(expect.objectContaining({ id: 3 }), 2);

    press(rowEl(1), 10, 10);
    fireEvent.pointerMove(rowEl(1), { clientX: 17, clientY: 10 });
    act(() => void vi.advanceTimersByTime(500));
    release(rowEl(1), 17, 10);
    expect(cb.onPreview).toHaveBeenCalledTimes(1);
    expect(cb.onTempPreview).not.toHaveBeenCalled();
  });

  it("shift extends and control toggles the selection; double click activates", () => {
    const { cb, rowEl } = setup();
    press(rowEl(2), 10, 10, { shiftKey: true });
    release(rowEl(2), 10, 10, { shiftKey: true });
    expect(cb.onExtendSelect).toHaveBeenCalledWith(expect.objectContaining({ id: 2 }), 1);
    press(rowEl(3), 10, 10, { ctrlKey: true });
    release(rowEl(3), 10, 10, { ctrlKey: true });
    expect(cb.onToggleSelect).toHaveBeenCalledWith(expect.objectContaining({ id: 3 }), 2);
    expect(cb.onPreview).not.toHaveBeenCalled();
    fireEvent.doubleClick(rowEl(1));
    expect(cb.onActivate).toHaveBeenCalledWith(expect.objectContaining({ id: 1 }), 0);
  });

  it("the play button plays or pauses the active row and selects any other", () => {
    const { cb, rowEl } = setup({ activeFileId: 1 });
    fireEvent.click(rowEl(1).querySelector(".sonvex-row-play")!);
    expect(cb.onPlayPause).toHaveBeenCalledTimes(1);
    fireEvent.click(rowEl(2).querySelector(".sonvex-row-play")!);
    expect(cb.onSelect).toHaveBeenCalledWith(expect.objectContaining({ id: 2 }));
    expect(cb.onPreview).not.toHaveBeenCalled();
  });
});

describe("dragging out", () => {
  function transfers(): RowTransfers & Record<string, ReturnType<typeof vi.fn>> {
    return {
      copyRowButton: vi.fn(),
      newGesture: vi.fn(() => ({ token: 1, isCurrent: () => true })),
      beginDragSession: vi.fn(),
      addDragPaths: vi.fn(),
      clearDragSession: vi.fn(),
      setDragActive: vi.fn(),
      renderRowsForTransfer: vi.fn(async (rows: ResultRow[]) => rows.map((r) => r.file_path)),
      dragOut: vi.fn(async () => null),
      postFailure: vi.fn(),
      postTransferMessage: vi.fn(),
    } as never;
  }

  it("a selection that lost one of its rows cancels the drag with a notice", async () => {
    const t = transfers();
    const { rowEl } = setup({ results: [row(1), row(2)], selectedIds: new Set([1, 2, 9]), transfers: t });
    fireEvent.dragStart(rowEl(1));
    await act(async () => {});
    expect(t.postFailure).toHaveBeenCalledWith(SELECTION_CHANGED_TEXT);
    expect(t.beginDragSession).not.toHaveBeenCalled();
    expect(t.dragOut).not.toHaveBeenCalled();
  });

  it("an unselected row collapses the selection to itself and drags alone", async () => {
    const t = transfers();
    const onCollapseSelect = vi.fn();
    const { rowEl } = setup({ selectedIds: new Set([1, 2]), transfers: t, onCollapseSelect, dragImagePath: "/icons/32x32.png" });
    fireEvent.dragStart(rowEl(3));
    await act(async () => {});
    expect(onCollapseSelect).toHaveBeenCalledWith(expect.objectContaining({ id: 3 }), 2);
    expect(t.beginDragSession).toHaveBeenCalledWith([expect.objectContaining({ id: 3 })]);
    expect(t.dragOut).toHaveBeenCalledWith(["/lib/sfx/doors/door_3.wav"], "/icons/32x32.png", expect.anything());
  });

  it("a selected row drags the whole selection in list order", async () => {
    const t = transfers();
    const { rowEl } = setup({ selectedIds: new Set([3, 1]), transfers: t });
    fireEvent.dragStart(rowEl(3));
    await act(async () => {});
    expect(t.dragOut).toHaveBeenCalledWith(
      ["/lib/sfx/doors/door_1.wav", "/lib/sfx/doors/door_3.wav"],
      expect.anything(),
      expect.anything(),
    );
  });
});
