import { describe, expect, it } from "vitest";
import {
  estimatedPitch,
  FALLBACK_VIEWPORT_PX,
  measuredPitch,
  ROW_OVERSCAN,
  rowWindow,
  scrollToShow,
  windowPadding,
  type RowMetrics,
} from "./rowWindow";

// 40 px rows under 4 px of padding, in a 400 px view: ten rows in view at a time.
const m: RowMetrics = { pitch: 40, viewport: 400, offset: 4 };
const O = ROW_OVERSCAN;

describe("the rows drawn at a scroll position", () => {
  it.each([
    { name: "at the top", count: 10_000, scrollTop: 0, start: 0, end: 10 + O },
    { name: "in the middle", count: 10_000, scrollTop: 4004, start: 100 - O, end: 110 + O },
    { name: "half a row down", count: 10_000, scrollTop: 4024, start: 100 - O, end: 111 + O },
    { name: "at the end", count: 10_000, scrollTop: 4 + 9_990 * 40, start: 9_990 - O, end: 10_000 },
    { name: "past the end after the rows shrank", count: 50, scrollTop: 4004, start: 49 - O, end: 50 },
    { name: "fewer rows than the view holds", count: 3, scrollTop: 0, start: 0, end: 3 },
    { name: "no rows", count: 0, scrollTop: 0, start: 0, end: 0 },
  ])("$name: rows $start to $end", ({ count, scrollTop, start, end }) => {
    expect(rowWindow(count, scrollTop, m)).toEqual({ start, end });
  });

  it("keeps the drawn rows while they still hold the view, and moves them once they do not", () => {
    const first = rowWindow(10_000, 4004, m);
    // Scrolling within the overscan keeps the same window object: nothing to redraw.
    expect(rowWindow(10_000, 4004 + (O - 1) * 40, m, first)).toBe(first);
    expect(rowWindow(10_000, 4004 - O * 40, m, first)).toBe(first);
    const moved = rowWindow(10_000, 4004 + (O + 1) * 40, m, first);
    expect(moved).not.toBe(first);
    expect(moved).toEqual({ start: 109 - O, end: 119 + O });
  });

  it("a window drawn for a taller view is drawn again for the view it has", () => {
    const tall = rowWindow(10_000, 4004, { ...m, viewport: 2000 });
    expect(rowWindow(10_000, 4004, m, tall)).toEqual({ start: 100 - O, end: 110 + O });
  });

  it("a view of unknown size counts as the fallback height", () => {
    const unknown = rowWindow(10_000, 0, { ...m, viewport: 0 });
    expect(unknown).toEqual({ start: 0, end: Math.ceil((FALLBACK_VIEWPORT_PX - 4) / 40) + O });
  });

  it("the rows left out keep their space, so the scroll height is that of every row", () => {
    const w = rowWindow(10_000, 4004, m);
    const pad = windowPadding(10_000, w, 40);
    expect(pad).toEqual({ top: w.start * 40, bottom: (10_000 - w.end) * 40 });
    expect(pad.top + (w.end - w.start) * 40 + pad.bottom).toBe(10_000 * 40);
  });
});

describe("bringing a row into view", () => {
  it.each([
    { name: "a row in view stays", index: 105, scrollTop: 4004, to: null },
    { name: "a row above scrolls to its top", index: 90, scrollTop: 4004, to: 4 + 90 * 40 },
    { name: "a row below scrolls to its bottom", index: 120, scrollTop: 4004, to: 4 + 121 * 40 - 400 },
    { name: "the last row in view stays", index: 109, scrollTop: 4004, to: null },
    { name: "the row after it scrolls by one row", index: 110, scrollTop: 4004, to: 4004 + 40 },
  ])("$name", ({ index, scrollTop, to }) => {
    expect(scrollToShow(index, scrollTop, m)).toBe(to);
  });
});

describe("a row's pitch", () => {
  it.each([
    { name: "from two drawn rows", firstTop: 10, lastTop: 90, lastHeight: 38, drawn: 3, pitch: 40 },
    { name: "from one drawn row and the gap", firstTop: 10, lastTop: 10, lastHeight: 38, drawn: 1, pitch: 40 },
    { name: "rows that are not laid out", firstTop: 0, lastTop: 0, lastHeight: 0, drawn: 20, pitch: null },
    { name: "one row that is not laid out", firstTop: 0, lastTop: 0, lastHeight: 0, drawn: 1, pitch: null },
  ])("$name", ({ firstTop, lastTop, lastHeight, drawn, pitch }) => {
    expect(measuredPitch(firstTop, lastTop, lastHeight, drawn, 2)).toBe(pitch);
  });

  it("is estimated from the density before any row is drawn", () => {
    expect(estimatedPitch({ padY: 6, playButton: 26, listGap: 2 })).toBe(12 + 2 + 32 + 2);
    expect(estimatedPitch({ padY: 14, playButton: 34, listGap: 6 })).toBe(28 + 2 + 34 + 6);
  });
});
