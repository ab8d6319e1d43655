import { vi } from "vitest";
import type { PreviewActions } from "../components/PreviewPanel";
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
    "focusSearch", "blurInput", "goBack", "goForward", "pushLock", "popLock", "releaseLock", "loadMore", "commitPeek",
    "clearSearch", "clearScopeAndFilters", "toggleHelp", "togglePreferences", "stepDensity", "toggleRandomize", "reRoll",
    "setMode", "searchSimilar", "clearFilters", "toggleFastPreview", "clearHeard", "toggleFavorite", "excludeScope", "moveFocus", "spaceOnFocus",
    "enterList", "extendFocus", "startHoldPreview",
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
