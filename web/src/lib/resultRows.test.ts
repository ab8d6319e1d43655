import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  createPressTracker,
  dragFailureText,
  EMPTY_SELECTION,
  extendSelection,
  extendSelectionFrom,
  focusAfterRowsChange,
  formatChannels,
  formatDuration,
  formatSampleRate,
  heardAfterSeconds,
  isSelected,
  matchBadge,
  pruneSelection,
  rowBackground,
  rowLibraryRoot,
  rowPathLine,
  selectedRowsInOrder,
  selectionMembers,
  selectOnly,
  toggleSelected,
} from "./resultRows";
import { RegionExportError } from "./regionExportNames";

describe("row texts", () => {
  it.each([
    [0.25, "250ms"],
    [0.0004, "0ms"],
    [12.34, "12.3s"],
    [59.96, "60.0s"],
    [125, "2m 5s"],
    [NaN, "0ms"],
  ])("duration %s shows %s", (s, text) => {
    expect(formatDuration(s)).toBe(text);
  });

  it.each([
    [22050, "22.05kHz"],
    [44100, "44.1kHz"],
    [48000, "48kHz"],
    [800, "800Hz"],
  ])("rate %s shows %s", (hz, text) => {
    expect(formatSampleRate(hz)).toBe(text);
  });

  it("names channels", () => {
    expect([1, 2, 6].map(formatChannels)).toEqual(["mono", "stereo", "6ch"]);
  });

  it("derives the library root and the path line", () => {
    const row = { file_path: "/Volumes/SFX/Impacts/Metal/hit.wav", relative_path: "Impacts/Metal/hit.wav" };
    expect(rowLibraryRoot(row)).toBe("/Volumes/SFX");
    expect(rowLibraryRoot({ file_path: "/a/b.wav", relative_path: "c.wav" })).toBe("");
    const labels = new Map([["/Volumes/SFX", "SFX (Library02)"]]);
    expect(rowPathLine(row, labels, { sourcePaths: {}, sep: "/" })).toBe("SFX (Library02)/Impacts/Metal/hit.wav");
    expect(rowPathLine(row, new Map(), { sourcePaths: {}, sep: "\\" })).toBe("SFX\\Impacts\\Metal\\hit.wav");
  });

  it.each([
    [{ semantic_score: 0.4, matched_fields: ["name", "tags"] }, false, "H", "Hybrid result - Sonic similarity + Keyword: name, tags"],
    [{ semantic_score: 0.4, matched_fields: [] }, false, "S", "Sonic result - Sonic similarity"],
    [{ semantic_score: 0, matched_fields: ["name"] }, false, "K", "Keyword result - Keyword: name"],
    [{ semantic_score: 0, matched_fields: [] }, false, null, null],
    [{ semantic_score: 0.9, matched_fields: ["name"] }, true, null, null],
  ])("badge of %o (browsing %s)", (row, browsing, letter, title) => {
    const badge = matchBadge(row, browsing);
    expect(badge?.letter ?? null).toBe(letter);
    expect(badge?.title ?? null).toBe(title);
  });

  it("orders row backgrounds by precedence", () => {
    expect(rowBackground({ preview: true, active: true, heard: true, focused: true })).toBe("preview");
    expect(rowBackground({ preview: false, active: false, heard: true, focused: true })).toBe("heard");
    expect(rowBackground({ preview: false, active: false, heard: false, focused: false })).toBe("none");
  });

  it("words a failed drag", () => {
    expect(dragFailureText(new RegionExportError("decode_failed", "x"), 3)).toBe(
      "Sonvex can't export this file's audio format - drag of 3 sounds cancelled",
    );
    expect(dragFailureText(new Error("?"), 1)).toBe("Sonvex couldn't prepare this export - drag cancelled");
  });
});

describe("selection model", () => {
  const rows = [1, 2, 3, 4, 5].map((id) => ({ id }));

  it("shift-click without an anchor picks the row; a second selects the range", () => {
    const first = extendSelection(EMPTY_SELECTION, rows, 1);
    expect([...first.picked]).toEqual([2]);
    expect(first.anchorId).toBe(2);
    const second = extendSelection(first, rows, 4);
    expect([...selectionMembers(second)].sort()).toEqual([2, 3, 4, 5]);
    const back = extendSelection(second, rows, 0);
    expect([...back.range]).toEqual([1, 2]);
    expect(extendSelection(back, rows, 9)).toBe(back);
  });

  it("toggles ids in and out, keeping the anchor", () => {
    const s = extendSelection(selectOnly(1), rows, 2); // picked {1}, range {1,2,3}
    const without = toggleSelected(s, 1);
    expect(isSelected(without, 1)).toBe(false);
    expect(without.anchorId).toBe(1);
    const withFive = toggleSelected(without, 5);
    expect([...selectionMembers(withFive)].sort()).toEqual([2, 3, 5]);
  });

  it("extends from a fallback anchor when the anchor left the list", () => {
    const s = { picked: new Set([9]), range: new Set<number>(), anchorId: 9 };
    const out = extendSelectionFrom(s, rows, 1, 3);
    expect(out.anchorId).toBe(2);
    expect([...out.range]).toEqual([2, 3, 4]);
  });

  it("prunes ids that left the rows and keeps the same object when nothing changed", () => {
    const s = { picked: new Set([1, 9]), range: new Set([2]), anchorId: 9 };
    const out = pruneSelection(s, rows);
    expect([...out.picked]).toEqual([1]);
    expect(out.anchorId).toBeNull();
    expect(pruneSelection(out, rows)).toBe(out);
  });

  it("answers the selected rows in list order, or stale", () => {
    expect(selectedRowsInOrder(new Set([4, 2]), rows)).toEqual([{ id: 2 }, { id: 4 }]);
    expect(selectedRowsInOrder(new Set([4]), rows)).toBeNull();
    expect(selectedRowsInOrder(new Set([4, 2, 11]), rows)).toBe("stale");
  });
});

describe("keyboard focus across a change of rows", () => {
  const ids = (...n: number[]) => n.map((id) => ({ id }));
  it.each([
    { name: "same file at the same index keeps the focus", focused: 1, before: ids(1, 2, 3), after: ids(9, 2, 8), expected: 1 },
    { name: "another file at the index drops it", focused: 1, before: ids(1, 2, 3), after: ids(1, 3, 2), expected: null },
    { name: "the index left the rows", focused: 2, before: ids(1, 2, 3), after: ids(1, 2), expected: null },
    { name: "appended rows keep it", focused: 0, before: ids(1), after: ids(1, 2), expected: 0 },
    { name: "nothing focused stays so", focused: null, before: ids(1), after: ids(1), expected: null },
  ])("$name", ({ focused, before, after, expected }) => {
    expect(focusAfterRowsChange(focused, before, after)).toBe(expected);
  });
});

describe("heard after", () => {
  it.each([
    [0, 0],
    [-1, 0],
    [1, 0.35],
    [1.5, 0.525],
    [2, 0.6],
    [30, 0.6],
  ])("a %s s file counts as heard after %s s of playback", (duration, expected) => {
    expect(heardAfterSeconds(duration)).toBeCloseTo(expected, 9);
  });
});

describe("press and hold", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const plain = { shift: false, toggle: false };

  function tracker() {
    const cb = {
      onTempPreview: vi.fn(),
      onEndTempPreview: vi.fn(),
      onPreview: vi.fn(),
      onExtendSelect: vi.fn(),
      onToggleSelect: vi.fn(),
    };
    return { cb, t: createPressTracker<string>(cb) };
  }

  it("a press held 160 ms previews; releasing ends it and selects nothing", () => {
    const { cb, t } = tracker();
    t.down("row", 0, 10, 10, plain);
    vi.advanceTimersByTime(159);
    expect(cb.onTempPreview).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(cb.onTempPreview).toHaveBeenCalledWith("row");
    t.up(10, 10, plain);
    expect(cb.onEndTempPreview).toHaveBeenCalledTimes(1);
    expect(cb.onPreview).not.toHaveBeenCalled();
  });

  it("a press that moves 7 px before 160 ms starts nothing and selects nothing", () => {
    const { cb, t } = tracker();
    t.down("row", 0, 10, 10, plain);
    t.move(17, 10);
    vi.advanceTimersByTime(500);
    t.up(17, 10, plain);
    expect(cb.onTempPreview).not.toHaveBeenCalled();
    expect(cb.onPreview).not.toHaveBeenCalled();
    expect(cb.onEndTempPreview).not.toHaveBeenCalled();
  });

  it.each([
    [{ shift: false, toggle: false }, "onPreview"],
    [{ shift: true, toggle: false }, "onExtendSelect"],
    [{ shift: false, toggle: true }, "onToggleSelect"],
  ] as const)("a quick click with %o calls %s", (mods, callback) => {
    const { cb, t } = tracker();
    t.down("row", 3, 0, 0, mods);
    vi.advanceTimersByTime(100);
    t.up(3, 3, mods);
    expect(cb[callback]).toHaveBeenCalledWith("row", 3);
    if (callback === "onPreview") expect(t.lastClickedIndex()).toBe(3);
    // Modified presses never preview.
    vi.advanceTimersByTime(500);
    expect(cb.onTempPreview).not.toHaveBeenCalled();
  });

  it("moving during a preview ends it; a release on a button does nothing; end() cancels", () => {
    const { cb, t } = tracker();
    t.down("row", 0, 0, 0, plain);
    vi.advanceTimersByTime(160);
    t.move(0, 20);
    expect(cb.onEndTempPreview).toHaveBeenCalledTimes(1);
    t.down("row", 0, 0, 0, plain);
    t.up(0, 0, plain, true);
    expect(cb.onPreview).not.toHaveBeenCalled();
    t.down("row", 0, 0, 0, plain);
    t.end();
    vi.advanceTimersByTime(500);
    expect(cb.onTempPreview).toHaveBeenCalledTimes(1);
  });
});
