import { describe, expect, it } from "vitest";
import {
  chordLabel,
  chordParts,
  escapeAction,
  isMacPlatform,
  matchesAxis,
  matchesShortcut,
  shortcutsByGroup,
  shortcutTable,
  type KeyLike,
} from "./keyboardMap";

// Every row in order with its group and the chord printed on macOS.
const ROWS: [string, string, string][] = [
  ["navDown", "Navigation", "↓"],
  ["navUp", "Navigation", "↑"],
  ["extendSelection", "Navigation", "⇧↑/↓"],
  ["focusSearch", "Navigation", "⌘F"],
  ["navHistoryBack", "Navigation", "⌘["],
  ["navHistoryForward", "Navigation", "⌘]"],
  ["tempPreview", "Navigation", "⌃Space"],
  ["commitPreview", "Navigation", "⌃↩"],
  ["pauseBackground", "Navigation", "⇧Space"],
  ["lockWithin", "Search", "⌘L"],
  ["popLock", "Search", "⌘⇧L"],
  ["releaseAllLocks", "Search", "⌘⌥L"],
  ["toggleShuffle", "Search", "⌘S"],
  ["reRollShuffle", "Search", "⌘⇧S"],
  ["modeKeyword", "Search", "⌘1"],
  ["modeHybrid", "Search", "⌘2"],
  ["modeSonic", "Search", "⌘3"],
  ["searchSimilarToFocused", "Search", "⌘E"],
  ["loadMoreResults", "Search", "⌘⇧↓"],
  ["clearHeard", "Search", "H"],
  ["toggleFavorite", "Search", "F"],
  ["clearFilters", "Search", "⌘⇧X"],
  ["excludeScope", "Search", "⌘⇧E"],
  ["escapeClear", "Search", "Esc"],
  ["playPause", "Playback", "Space"],
  ["returnToStart", "Playback", "↩"],
  ["stopPlayback", "Playback", "0"],
  ["toggleFastPreview", "Playback", "⌘⇧P"],
  ["adjustPitchCoarse", "Playback", "⌥↑/↓"],
  ["adjustPitchFine", "Playback", "⇧⌥↑/↓"],
  ["adjustRateCoarse", "Playback", "⌥←/→"],
  ["adjustRateFine", "Playback", "⇧⌥←/→"],
  ["adjustVolumeCoarse", "Playback", "⌥[/]"],
  ["adjustVolumeFine", "Playback", "⇧⌥[/]"],
  ["resetPitchRate", "Playback", "R"],
  ["togglePreservePitch", "Playback", "P"],
  ["toggleLoop", "Playback", "L"],
  ["clearRegion", "Playback", "⌫ / Del"],
  ["copyClipboard", "Transfer", "⌘C"],
  ["insertToDaw", "Transfer", "⌘↩"],
  ["zoomWaveIn", "View", "+ / ="],
  ["zoomWaveOut", "View", "-"],
  ["zoomWaveFit", "View", "Z"],
  ["toggleWaveNormalize", "View", "N"],
  ["zoomRowsIn", "View", "⌘+"],
  ["zoomRowsOut", "View", "⌘-"],
  ["toggleHelp", "View", "?"],
  ["togglePreferences", "View", "⌘,"],
];

const ev = (key: string, mods: Partial<KeyLike> = {}, code = ""): KeyLike => ({
  key,
  code,
  metaKey: false,
  ctrlKey: false,
  shiftKey: false,
  altKey: false,
  ...mods,
});

describe("the table", () => {
  it("holds the rows in order with their groups and macOS chords", () => {
    expect(shortcutTable(true).map((e) => [e.action, e.group, chordLabel(e.action, true)])).toEqual(ROWS);
  });

  it.each([
    ["focusSearch", "Ctrl+F"],
    ["tempPreview", "Ctrl+Space"],
    ["adjustPitchFine", "Shift+Alt+↑/↓"],
    ["insertToDaw", "Ctrl+Enter"],
    ["clearRegion", "Backspace / Del"],
    ["popLock", "Ctrl+Shift+L"],
    ["nothing", ""],
  ])("prints %s elsewhere as %s", (action, chord) => {
    expect(chordLabel(action, false)).toBe(chord);
  });

  it("groups for the help dialog and carries the notes", () => {
    const groups = shortcutsByGroup(false);
    expect(groups.map((g) => [g.group, g.entries.length])).toEqual([
      ["Navigation", 9],
      ["Search", 15],
      ["Playback", 14],
      ["Transfer", 2],
      ["View", 8],
    ]);
    const rowsOut = groups[4].entries.find((e) => e.action === "zoomRowsOut")!;
    expect(rowsOut.note).toBe("Also pinch on compatible trackpads, or Ctrl+scroll over the list");
    expect(shortcutTable(true).find((e) => e.action === "zoomRowsOut")!.note).toContain("or ⌘+scroll");
  });

  it.each([
    ["MacIntel", "", true],
    ["", "Mozilla/5.0 (iPad; CPU OS 17_0)", true],
    ["Linux x86_64", "Macintosh in the UA is ignored", false],
  ])("platform %j / %j counts as macOS: %s", (platform, ua, mac) => {
    expect(isMacPlatform(platform, ua)).toBe(mac);
  });
});

describe("matching", () => {
  it.each([
    [ev("?", { shiftKey: true }), "toggleHelp", true],
    [ev("?"), "toggleHelp", true],
    [ev("?", { metaKey: true }), "toggleHelp", false],
    [ev("?", { altKey: true }), "toggleHelp", false],
    [ev("f", { metaKey: true }), "focusSearch", true],
    [ev("F", { ctrlKey: true }), "focusSearch", true],
    [ev("f", { ctrlKey: true, shiftKey: true }), "focusSearch", false],
    [ev("f"), "toggleFavorite", true],
    [ev("f", { metaKey: true }), "toggleFavorite", false],
    [ev(" ", { ctrlKey: true }, "Space"), "tempPreview", true],
    [ev(" ", { ctrlKey: true, metaKey: true }, "Space"), "tempPreview", false],
    [ev(" ", {}, "Space"), "playPause", true],
    [ev(" ", { shiftKey: true }, "Space"), "playPause", false],
    [ev("¬", { metaKey: true, altKey: true }, "KeyL"), "releaseAllLocks", true],
    [ev("l", { metaKey: true, altKey: true }, "KeyK"), "releaseAllLocks", false],
    [ev("ArrowDown"), "navDown", true],
    [ev("ArrowDown", { shiftKey: true }), "navDown", false],
    [ev("Escape"), "escapeClear", true],
    [ev("x"), "unknownAction", false],
    [ev("ArrowUp", { shiftKey: true }), "extendSelection", false],
  ])("event %# is %s: %s", (event, action, expected) => {
    expect(matchesShortcut(event, action)).toBe(expected);
  });

  it.each([
    [ev("ArrowUp", { altKey: true }), "adjustPitchCoarse", "ArrowUp", true],
    [ev("ArrowUp", { altKey: true, shiftKey: true }), "adjustPitchCoarse", "ArrowUp", false],
    [ev("ArrowUp", { altKey: true, shiftKey: true }), "adjustPitchFine", "ArrowUp", true],
    [ev("“", { altKey: true }, "BracketLeft"), "adjustVolumeCoarse", "BracketLeft", true],
    [ev("[", { altKey: true }, "BracketRight"), "adjustVolumeCoarse", "BracketLeft", false],
    [ev("ArrowDown", { shiftKey: true }), "extendSelection", "ArrowDown", true],
    [ev("ArrowDown"), "navDown", "ArrowDown", false],
  ])("axis event %# for %s side %s: %s", (event, action, side, expected) => {
    expect(matchesAxis(event, action, side as never)).toBe(expected);
  });
});

describe("escape", () => {
  it.each([
    [{ searching: true, scoped: true, filtered: true, typing: true }, "clearSearch"],
    [{ searching: false, scoped: true, filtered: false, typing: true }, "clearScopeAndFilters"],
    [{ searching: false, scoped: false, filtered: true, typing: false }, "clearScopeAndFilters"],
    [{ searching: false, scoped: false, filtered: false, typing: true }, "blurInput"],
    [{ searching: false, scoped: false, filtered: false, typing: false }, "none"],
  ])("%o -> %s", (state, action) => {
    expect(escapeAction(state)).toBe(action);
  });
});

describe("printed chords in pieces", () => {
  it.each([
    ["Ctrl+L", ["Ctrl+L"]],
    ["Alt+←/→", ["Alt+", { arrow: "left", glyph: "←" }, "/", { arrow: "right", glyph: "→" }]],
    ["Shift+↑/↓", ["Shift+", { arrow: "up", glyph: "↑" }, "/", { arrow: "down", glyph: "↓" }]],
    ["↓", [{ arrow: "down", glyph: "↓" }]],
  ])("%s", (chord, parts) => {
    expect(chordParts(chord)).toEqual(parts);
  });
});
