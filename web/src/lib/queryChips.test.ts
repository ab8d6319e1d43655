import { describe, expect, it } from "vitest";
import {
  chipLabelHidden,
  chipRowOverflows,
  notExclusions,
  notSuggestions,
  queryTokens,
  sameSlotBounds,
  sameWithinLayout,
  withinBounds,
  withinCurrentTitle,
  withinEllipsisTexts,
  withinLayerTitle,
  withinLayout,
  withinSequence,
} from "./queryChips";

describe("NOT parsers", () => {
  it("keeps quoted runs whole", () => {
    expect(queryTokens('  a "b c"  d"e ')).toEqual(["a", '"b c"', 'd"e']);
  });

  it.each([
    ["explosion NOT debris", ["debris"]],
    ['NOT "broken glass"', ["broken glass"]],
    ["NOT metal NOT glass", ["metal", "glass"]],
    ["wind NOT", []],
    ["NOT NOT x", ["NOT"]],
    ["wind not howl", []],
    ['NOT "unclosed quote', ['unclosed']],
  ])("notExclusions(%j)", (q, expected) => {
    expect(notExclusions(q)).toEqual(expected);
  });

  it.each([
    ["wind not howl -rain", ["howl", "rain"]],
    ['not "broken glass"', ['"broken glass"']],
    ["wind not", []],
    ["Not metal --metal -Ölfass", ["metal", "Ölfass"]],
    ["NOT thunder -5db - -", []],
    ['"not quoted" -x', ["x"]],
    ["NOT -rain", []],
  ])("notSuggestions(%j)", (q, expected) => {
    expect(notSuggestions(q)).toEqual(expected);
  });
});

describe("Within chip layout", () => {
  const m = (phrases: number[]) => ({ chrome: 60, phrases, sep: 10, ellipsis: 20 });

  it("sets the slot bounds from the full width and the least room", () => {
    expect(withinBounds(m([40.2, 30]))).toEqual({ max: 141, min: 114 });
    expect(withinBounds(m([10]))).toEqual({ max: 70, min: 70 });
    expect(withinBounds(m([]))).toBeNull();
    expect(withinBounds({ ...m([10]), chrome: 0 })).toBeNull();
  });

  it.each([
    [[50], 10, { kind: "full" }],
    [[40, 30, 20], 180.005, { kind: "full" }],
    // head 40 + … + newest 20 and 30: 60+40+10+20+10+30+10+20 = 200
    [[40, 30, 30, 20], 200, { kind: "collapsed", head: true, tail: 2 }],
    [[40, 30, 30, 20], 199, { kind: "collapsed", head: true, tail: 1 }],
    // Two layers that do not fit: the ellipsis and the newest only.
    [[40, 30], 100, { kind: "collapsed", head: false, tail: 1 }],
  ])("phrases %j in %s px", (phrases, width, layout) => {
    expect(withinLayout(m(phrases), width)).toEqual(layout);
  });

  it("lists what is shown and compares layouts", () => {
    expect(withinSequence({ kind: "full" }, 3)).toEqual([0, 1, 2]);
    expect(withinSequence({ kind: "collapsed", head: true, tail: 2 }, 5)).toEqual([0, "ellipsis", 3, 4]);
    expect(withinSequence({ kind: "collapsed", head: false, tail: 1 }, 2)).toEqual(["ellipsis", 1]);
    expect(sameWithinLayout({ kind: "full" }, { kind: "full" })).toBe(true);
    expect(sameWithinLayout({ kind: "collapsed", head: true, tail: 1 }, { kind: "collapsed", head: true, tail: 2 })).toBe(false);
    expect(sameSlotBounds({ min: 1, max: 2 }, { min: 1, max: 2 })).toBe(true);
  });

  it("titles the layers", () => {
    expect(withinLayerTitle("rain", true)).toBe('Back to "rain" (⇧⌘L steps back one layer)');
    expect(withinLayerTitle("rain", false)).toBe('Back to "rain" (Ctrl+Shift+L steps back one layer)');
    expect(withinCurrentTitle("wind")).toBe('"wind" is the current layer');
    expect(withinEllipsisTexts(4)).toEqual({
      name: "Show all 4 search-within layers",
      title: "Show all 4 layers and jump back to any of them",
    });
  });
});

describe("chip row labels", () => {
  const scopeLabel = { kind: "fixed", width: 40 } as const;
  const chip = { kind: "chip", width: 120, labelWidth: 90 } as const;
  const slot = { kind: "shrinking", minWidth: 70 } as const;
  // Content shrunk as far as it goes: 40 + 30 + 70 + 2 gaps of 6 = 152.
  it.each([
    ["fits with room to spare", 200, false],
    ["fits exactly", 152, false],
    ["one pixel short", 151, true],
    ["an unmeasured row never hides anything", 0, false],
  ])("%s", (_name, rowWidth, hidden) => {
    expect(chipRowOverflows([scopeLabel, chip, slot], 6, rowWidth)).toBe(hidden);
  });

  it("an empty row never overflows", () => {
    expect(chipRowOverflows([], 6, 10)).toBe(false);
  });

  it.each([
    [15, 40, true],
    [15, 15, false],
    [16, 40, false],
    [0, 0, false],
  ])("a label box %i px wide holding %i px of text hides: %s", (box, text, hidden) => {
    expect(chipLabelHidden(box, text, 16)).toBe(hidden);
  });
});
