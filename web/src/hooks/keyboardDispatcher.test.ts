import { vi } from "vitest";
import type { PreviewActions } from "../components/PreviewPanel";
import { shortcutTable, type ShortcutEntry } from "../lib/keyboardMap";
import { dispatchKey, type DispatchContext } from "./keyboardDispatcher";

function panel(): PreviewActions & Record<string, ReturnType<typeof vi.fn>> {
  const names = [
    "playPause", "returnToStart", "stop", "copy", "insert", "adjustVolume", "adjustRate", "adjustPitch",
    "togglePreservePitch", "resetPitchRate", "clearRegion", "toggleLoop", "zoomIn", "zoomOut", "zoomFit", "toggleNormalizeWave",
  ];
  return Object.fromEntries(names.map((n) => [n, vi.fn()])) as never;
}

function ctx(over: Partial<DispatchContext> = {}): DispatchContext & Record<string, unknown> {
  const fns = [
    "focusSearch", "blurInput", "goBack", "goForward", "popLock", "releaseLock", "loadMore", "commitPeek",
    "clearSearch", "clearScopeAndFilters", "toggleHelp", "togglePreferences", "stepDensity", "toggleRandomize", "reRoll",
    "setMode", "searchSimilar", "clearFilters", "toggleFastPreview", "clearHeard", "toggleFavorite", "excludeScope", "moveFocus", "spaceOnFocus",
    "enterList", "extendFocus", "startHoldPreview", "focusSearchSoon",
  ];
  return {
    typing: false,
    interactiveFocused: false,
    sliderFocused: false,
    hasRows: true,
    typingInSearch: false,
    dialogOpen: false,
    searching: false,
    scoped: false,
    filtered: false,
    hasTextSelection: false,
    panel: null,
    peeking: false,
    hasMore: false,
    loading: false,
    randomize: false,
    exampleShown: false,
    pushLock: vi.fn(() => Promise.resolve()),
    panelOwnsTransfer: true,
    multiCopy: vi.fn(() => false),
    multiInsert: vi.fn(() => false),
    copyFocused: vi.fn(() => false),
    insertFocused: vi.fn(() => false),
    ...Object.fromEntries(fns.map((n) => [n, vi.fn()])),
    ...over,
  } as never;
}

const key = (key: string, extra: Partial<{ code: string; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean; altKey: boolean }> = {}) => ({
  key,
  code: extra.code ?? (key.length === 1 ? `Key${key.toUpperCase()}` : key),
  ctrlKey: false,
  metaKey: false,
  shiftKey: false,
  altKey: false,
  ...extra,
});

describe("key dispatch", () => {
  it.each<[string, ReturnType<typeof key>, string, unknown[]]>([
    ["help", key("?", { code: "Slash", shiftKey: true }), "toggleHelp", []],
    ["preferences", key(",", { code: "Comma", ctrlKey: true }), "togglePreferences", []],
    ["history back", key("[", { code: "BracketLeft", ctrlKey: true }), "goBack", []],
    ["shuffle", key("s", { ctrlKey: true }), "toggleRandomize", []],
    ["sonic mode", key("3", { code: "Digit3", ctrlKey: true }), "setMode", ["sonic"]],
    ["larger rows", key("=", { code: "Equal", ctrlKey: true }), "stepDensity", [-1]],
    ["smaller rows", key("-", { code: "Minus", ctrlKey: true }), "stepDensity", [1]],
    ["next row", key("ArrowDown"), "moveFocus", [1, false]],
    ["previous row", key("ArrowUp"), "moveFocus", [-1, false]],
    ["extend down", key("ArrowDown", { shiftKey: true }), "extendFocus", [1]],
    ["hold preview", key(" ", { code: "Space", ctrlKey: true }), "startHoldPreview", []],
    ["clear heard", key("h"), "clearHeard", []],
    ["favourite", key("f"), "toggleFavorite", []],
    ["exclude the scope", key("E", { code: "KeyE", ctrlKey: true, shiftKey: true }), "excludeScope", []],
  ])("%s", (_name, event, action, args) => {
    const c = ctx();
    expect(dispatchKey(event, c)).toBe(true);
    expect(c[action]).toHaveBeenCalledWith(...args);
  });

  it("keys that need a free keyboard do nothing while typing; 'always' keys still act", () => {
    const c = ctx({ typing: true });
    expect(dispatchKey(key("?", { code: "Slash", shiftKey: true }), c)).toBe(false);
    expect(dispatchKey(key("h"), c)).toBe(false);
    expect(c.toggleHelp).not.toHaveBeenCalled();
    expect(dispatchKey(key("f", { ctrlKey: true }), c)).toBe(true);
    expect(c.focusSearch).toHaveBeenCalled();
  });

  it("Escape clears the search first, then scope and filters, then leaves the field; a dialog keeps it", () => {
    const c1 = ctx({ searching: true, scoped: true });
    expect(dispatchKey(key("Escape"), c1)).toBe(true);
    expect(c1.clearSearch).toHaveBeenCalled();
    const c2 = ctx({ scoped: true });
    dispatchKey(key("Escape"), c2);
    expect(c2.clearScopeAndFilters).toHaveBeenCalled();
    const c3 = ctx({ typing: true, typingInSearch: true });
    dispatchKey(key("Escape"), c3);
    expect(c3.blurInput).toHaveBeenCalled();
    expect(dispatchKey(key("Escape"), ctx())).toBe(false);
    const c4 = ctx({ searching: true, dialogOpen: true });
    expect(dispatchKey(key("Escape"), c4)).toBe(false);
    expect(c4.clearSearch).not.toHaveBeenCalled();
  });

  it("panel keys act only while a file is shown", () => {
    expect(dispatchKey(key("l"), ctx())).toBe(false);
    const p = panel();
    const c = ctx({ panel: p });
    for (const [k, action] of [
      ["l", "toggleLoop"],
      ["p", "togglePreservePitch"],
      ["r", "resetPitchRate"],
      ["z", "zoomFit"],
      ["n", "toggleNormalizeWave"],
      ["0", "stopPlayback"],
      ["Backspace", "clearRegion"],
      ["+", "zoomIn"],
    ] as const) {
      expect(dispatchKey(key(k, { code: k === "0" ? "Digit0" : undefined }), c)).toBe(true);
      if (action === "stopPlayback") expect(p.stop).toHaveBeenCalled();
      else expect(p[action]).toHaveBeenCalled();
    }
  });

  it.each<[Partial<ReturnType<typeof key>>, string, string, number]>([
    [{ key: "ArrowUp", code: "ArrowUp", altKey: true }, "adjustPitch", "coarse pitch up", 1],
    [{ key: "ArrowDown", code: "ArrowDown", altKey: true, shiftKey: true }, "adjustPitch", "fine pitch down", -0.1],
    [{ key: "ArrowRight", code: "ArrowRight", altKey: true }, "adjustRate", "coarse speed up", 0.1],
    [{ key: "ArrowLeft", code: "ArrowLeft", altKey: true, shiftKey: true }, "adjustRate", "fine speed down", -0.02],
    [{ key: "“", code: "BracketRight", altKey: true }, "adjustVolume", "coarse volume up", 0.05],
    [{ key: "[", code: "BracketLeft", altKey: true, shiftKey: true }, "adjustVolume", "fine volume down", -0.01],
  ])("Alt adjusters: %j is %s (%s)", (event, action, _name, delta) => {
    const p = panel();
    expect(dispatchKey({ ...key("x"), ...event }, ctx({ panel: p }))).toBe(true);
    expect(p[action]).toHaveBeenCalledWith(delta);
  });

  it("copy leaves the page's own copy alone when text is selected, else prefers a multi-selection, then the panel", () => {
    const p = panel();
    const copy = key("c", { ctrlKey: true });
    expect(dispatchKey(copy, ctx({ panel: p, hasTextSelection: true }))).toBe(false);
    expect(p.copy).not.toHaveBeenCalled();
    const multi = ctx({ panel: p, multiCopy: vi.fn(() => true) });
    expect(dispatchKey(copy, multi)).toBe(true);
    expect(p.copy).not.toHaveBeenCalled();
    expect(dispatchKey(copy, ctx({ panel: p }))).toBe(true);
    expect(p.copy).toHaveBeenCalledTimes(1);
    const focused = ctx({ panel: p, panelOwnsTransfer: false, copyFocused: vi.fn(() => true) });
    dispatchKey(copy, focused);
    expect(focused.copyFocused).toHaveBeenCalled();
    expect(p.copy).toHaveBeenCalledTimes(1);
  });

  it("insert stops playback first and commits a running peek instead", () => {
    const p = panel();
    const insert = key("Enter", { ctrlKey: true });
    dispatchKey(insert, ctx({ panel: p }));
    expect(p.stop).toHaveBeenCalled();
    expect(p.insert).toHaveBeenCalled();
    const peek = ctx({ panel: panel(), peeking: true });
    dispatchKey(insert, peek);
    expect(peek.commitPeek).toHaveBeenCalled();
  });

  it("Space plays the focused row; load more waits for a page that exists and is not loading", () => {
    const c = ctx();
    expect(dispatchKey(key(" ", { code: "Space" }), c)).toBe(true);
    expect(c.spaceOnFocus).toHaveBeenCalled();
    const more = key("ArrowDown", { ctrlKey: true, shiftKey: true });
    const none = ctx({ hasMore: true, loading: true });
    dispatchKey(more, none);
    expect(none.loadMore).not.toHaveBeenCalled();
    const some = ctx({ hasMore: true });
    dispatchKey(more, some);
    expect(some.loadMore).toHaveBeenCalled();
  });

  it("arrows: the search field hands ArrowDown to the list, a focused slider or menu keeps them", () => {
    const inSearch = ctx({ typing: true, typingInSearch: true });
    expect(dispatchKey(key("ArrowDown"), inSearch)).toBe(true);
    expect(inSearch.enterList).toHaveBeenCalled();
    const otherField = ctx({ typing: true });
    expect(dispatchKey(key("ArrowDown"), otherField)).toBe(false);
    const slider = ctx({ sliderFocused: true });
    expect(dispatchKey(key("ArrowDown"), slider)).toBe(false);
    expect(slider.moveFocus).not.toHaveBeenCalled();
    const menu = ctx({ interactiveFocused: true });
    expect(dispatchKey(key("ArrowUp"), menu)).toBe(false);
    const empty = ctx({ hasRows: false });
    expect(dispatchKey(key("ArrowDown"), empty)).toBe(false);
  });

  it("Enter commits a running peek, else returns the panel to the start", () => {
    const p = panel();
    dispatchKey(key("Enter"), ctx({ panel: p }));
    expect(p.returnToStart).toHaveBeenCalled();
    const peek = ctx({ panel: panel(), peeking: true });
    dispatchKey(key("Enter"), peek);
    expect(peek.commitPeek).toHaveBeenCalled();
  });

  it("a repeating Control+Space does not start another peek", () => {
    const c = ctx({ repeat: true });
    expect(dispatchKey(key(" ", { code: "Space", ctrlKey: true }), c)).toBe(true);
    expect(c.startHoldPreview).not.toHaveBeenCalled();
  });
});

/** The key event a user makes for a keyboard-map entry (one side of an axis). */
function eventOf(entry: ShortcutEntry) {
  const m = (x: string) => entry.mods.includes(x as never);
  let key = entry.key ?? "";
  let code = entry.code ?? (key.length === 1 ? `Key${key.toUpperCase()}` : key);
  if (entry.axis === "updown") key = code = "ArrowUp";
  if (entry.axis === "leftright") key = code = "ArrowRight";
  if (entry.axis === "brackets") [key, code] = ["]", "BracketRight"];
  if (entry.code === "Space") key = " ";
  return {
    key,
    code,
    ctrlKey: m("mod") || m("ctrl"),
    metaKey: false,
    // "?" is typed with Shift.
    shiftKey: m("shift") || key === "?",
    altKey: m("alt"),
  };
}

type Reached = (c: Record<string, ReturnType<typeof vi.fn>>, p: Record<string, ReturnType<typeof vi.fn>>) => void;

/** Every action of the keyboard map: the state it needs and the call it must reach. */
const EVERY_ROW: Record<string, [Partial<DispatchContext>, Reached]> = {
  navDown: [{}, (c) => expect(c.moveFocus).toHaveBeenCalledWith(1, false)],
  navUp: [{}, (c) => expect(c.moveFocus).toHaveBeenCalledWith(-1, false)],
  extendSelection: [{}, (c) => expect(c.extendFocus).toHaveBeenCalledWith(-1)],
  focusSearch: [{}, (c) => expect(c.focusSearch).toHaveBeenCalled()],
  navHistoryBack: [{}, (c) => expect(c.goBack).toHaveBeenCalled()],
  navHistoryForward: [{}, (c) => expect(c.goForward).toHaveBeenCalled()],
  tempPreview: [{}, (c) => expect(c.startHoldPreview).toHaveBeenCalled()],
  commitPreview: [{ peeking: true }, (c) => expect(c.commitPeek).toHaveBeenCalled()],
  pauseBackground: [{}, (_c, p) => expect(p.playPause).toHaveBeenCalled()],
  lockWithin: [{ searching: true }, (c) => expect(c.pushLock).toHaveBeenCalled()],
  popLock: [{}, (c) => expect(c.popLock).toHaveBeenCalled()],
  releaseAllLocks: [{}, (c) => expect(c.releaseLock).toHaveBeenCalled()],
  toggleShuffle: [{}, (c) => expect(c.toggleRandomize).toHaveBeenCalled()],
  reRollShuffle: [{ randomize: true }, (c) => expect(c.reRoll).toHaveBeenCalled()],
  modeKeyword: [{}, (c) => expect(c.setMode).toHaveBeenCalledWith("keyword")],
  modeHybrid: [{}, (c) => expect(c.setMode).toHaveBeenCalledWith("hybrid")],
  modeSonic: [{}, (c) => expect(c.setMode).toHaveBeenCalledWith("sonic")],
  searchSimilarToFocused: [{}, (c) => expect(c.searchSimilar).toHaveBeenCalled()],
  loadMoreResults: [{ hasMore: true }, (c) => expect(c.loadMore).toHaveBeenCalled()],
  clearHeard: [{}, (c) => expect(c.clearHeard).toHaveBeenCalled()],
  toggleFavorite: [{}, (c) => expect(c.toggleFavorite).toHaveBeenCalled()],
  clearFilters: [{}, (c) => expect(c.clearFilters).toHaveBeenCalled()],
  excludeScope: [{}, (c) => expect(c.excludeScope).toHaveBeenCalled()],
  escapeClear: [{ searching: true }, (c) => expect(c.clearSearch).toHaveBeenCalled()],
  playPause: [{}, (c) => expect(c.spaceOnFocus).toHaveBeenCalled()],
  returnToStart: [{}, (_c, p) => expect(p.returnToStart).toHaveBeenCalled()],
  stopPlayback: [{}, (_c, p) => expect(p.stop).toHaveBeenCalled()],
  toggleFastPreview: [{}, (c) => expect(c.toggleFastPreview).toHaveBeenCalled()],
  adjustPitchCoarse: [{}, (_c, p) => expect(p.adjustPitch).toHaveBeenCalledWith(1)],
  adjustPitchFine: [{}, (_c, p) => expect(p.adjustPitch).toHaveBeenCalledWith(0.1)],
  adjustRateCoarse: [{}, (_c, p) => expect(p.adjustRate).toHaveBeenCalledWith(0.1)],
  adjustRateFine: [{}, (_c, p) => expect(p.adjustRate).toHaveBeenCalledWith(0.02)],
  adjustVolumeCoarse: [{}, (_c, p) => expect(p.adjustVolume).toHaveBeenCalledWith(0.05)],
  adjustVolumeFine: [{}, (_c, p) => expect(p.adjustVolume).toHaveBeenCalledWith(0.01)],
  resetPitchRate: [{}, (_c, p) => expect(p.resetPitchRate).toHaveBeenCalled()],
  togglePreservePitch: [{}, (_c, p) => expect(p.togglePreservePitch).toHaveBeenCalled()],
  toggleLoop: [{}, (_c, p) => expect(p.toggleLoop).toHaveBeenCalled()],
  clearRegion: [{}, (_c, p) => expect(p.clearRegion).toHaveBeenCalled()],
  copyClipboard: [{}, (_c, p) => expect(p.copy).toHaveBeenCalled()],
  insertToDaw: [{}, (_c, p) => expect(p.insert).toHaveBeenCalled()],
  zoomWaveIn: [{}, (_c, p) => expect(p.zoomIn).toHaveBeenCalled()],
  zoomWaveOut: [{}, (_c, p) => expect(p.zoomOut).toHaveBeenCalled()],
  zoomWaveFit: [{}, (_c, p) => expect(p.zoomFit).toHaveBeenCalled()],
  toggleWaveNormalize: [{}, (_c, p) => expect(p.toggleNormalizeWave).toHaveBeenCalled()],
  zoomRowsIn: [{}, (c) => expect(c.stepDensity).toHaveBeenCalledWith(-1)],
  zoomRowsOut: [{}, (c) => expect(c.stepDensity).toHaveBeenCalledWith(1)],
  toggleHelp: [{}, (c) => expect(c.toggleHelp).toHaveBeenCalled()],
  togglePreferences: [{}, (c) => expect(c.togglePreferences).toHaveBeenCalled()],
};

describe("every row of the keyboard map", () => {
  it("has its expected action here", () => {
    expect(shortcutTable(false).map((e) => e.action).sort()).toEqual(Object.keys(EVERY_ROW).sort());
  });

  it.each(shortcutTable(false).map((e) => [e.action, e] as const))("%s reaches its action", (action, entry) => {
    const [state, reached] = EVERY_ROW[action];
    const p = panel();
    const c = ctx({ panel: p, ...state });
    const event = eventOf(entry);
    if (action === "extendSelection") Object.assign(event, { key: "ArrowUp", code: "ArrowUp" });
    expect(dispatchKey(event, c)).toBe(true);
    reached(c as never, p as never);
  });
});

describe("dispatcher details", () => {
  it("Escape: search, then scope and filters, then the field; left alone with a dialog open or in another field", () => {
    const filtered = ctx({ filtered: true });
    expect(dispatchKey(key("Escape"), filtered)).toBe(true);
    expect(filtered.clearScopeAndFilters).toHaveBeenCalled();
    const otherField = ctx({ typing: true, typingInSearch: false, searching: true });
    expect(dispatchKey(key("Escape"), otherField)).toBe(false);
    expect(otherField.clearSearch).not.toHaveBeenCalled();
    const inSearch = ctx({ typing: true, typingInSearch: true, searching: true });
    expect(dispatchKey(key("Escape"), inSearch)).toBe(true);
    expect(inSearch.clearSearch).toHaveBeenCalled();
    expect(inSearch.blurInput).not.toHaveBeenCalled();
  });

  it("locking an example search focuses the field again once the layer is in place", async () => {
    let settle: () => void = () => {};
    const c = ctx({ searching: true, exampleShown: true, pushLock: vi.fn(() => new Promise<void>((r) => (settle = r))) });
    dispatchKey(key("l", { ctrlKey: true }), c);
    expect(c.focusSearch).toHaveBeenCalledTimes(1);
    expect(c.focusSearchSoon).not.toHaveBeenCalled();
    settle();
    await Promise.resolve();
    await Promise.resolve();
    expect(c.focusSearchSoon).toHaveBeenCalledTimes(1);
    const text = ctx({ searching: true });
    dispatchKey(key("l", { ctrlKey: true }), text);
    await Promise.resolve();
    await Promise.resolve();
    expect(text.focusSearchSoon).not.toHaveBeenCalled();
  });

  it("shortcuts without their target let the key through", () => {
    expect(dispatchKey(key(" ", { code: "Space", shiftKey: true }), ctx())).toBe(false);
    expect(dispatchKey(key("0", { code: "Digit0" }), ctx())).toBe(false);
    expect(dispatchKey(key("ArrowUp", { altKey: true }), ctx())).toBe(false);
    expect(dispatchKey(key("c", { ctrlKey: true }), ctx({ panel: null }))).toBe(false);
    expect(dispatchKey(key("Enter", { ctrlKey: true }), ctx({ panel: null }))).toBe(false);
  });

  it("Control+Shift+ArrowDown loads more, never extends the selection", () => {
    const c = ctx({ hasMore: true });
    dispatchKey(key("ArrowDown", { ctrlKey: true, shiftKey: true }), c);
    expect(c.loadMore).toHaveBeenCalled();
    expect(c.extendFocus).not.toHaveBeenCalled();
  });

  it("copy and insert go to the focused row when the panel shows another file", () => {
    const focused = ctx({ panel: panel(), panelOwnsTransfer: false, copyFocused: vi.fn(() => true), insertFocused: vi.fn(() => true) });
    expect(dispatchKey(key("c", { ctrlKey: true }), focused)).toBe(true);
    expect(dispatchKey(key("Enter", { ctrlKey: true }), focused)).toBe(true);
    expect(focused.copyFocused).toHaveBeenCalled();
    expect(focused.insertFocused).toHaveBeenCalled();
    const multi = ctx({ panel: panel(), multiInsert: vi.fn(() => true) });
    dispatchKey(key("Enter", { ctrlKey: true }), multi);
    expect((multi.panel as ReturnType<typeof panel>).stop).toHaveBeenCalled();
    expect((multi.panel as ReturnType<typeof panel>).insert).not.toHaveBeenCalled();
  });
});
