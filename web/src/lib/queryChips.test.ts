import { describe, expect, it } from "vitest";
import { notExclusions, notSuggestions, queryTokens } from "./queryChips";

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
