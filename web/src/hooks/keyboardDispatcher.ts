// The page's key-down dispatcher: turns each shortcut of the keyboard map into
// an action of the root. The first matching row acts; rows marked "always" act
// even while the user types in a field.

import { escapeAction, matchesAxis, matchesShortcut, type KeyLike } from "../lib/keyboardMap";
import type { PreviewActions } from "../components/PreviewPanel";

export interface DispatchContext {
  /** Focus is in a text or number input or a text area. */
  typing: boolean;
  /** A select box, range slider or editable element is focused, or focus is inside a dialog, menu or list box. */
  interactiveFocused: boolean;
  /** The focused element is a range slider. */
  sliderFocused: boolean;
  /** The key is held down and repeating. */
  repeat?: boolean;
  /** The focused field is the search field. */
  typingInSearch: boolean;
  dialogOpen: boolean;
  searching: boolean;
  scoped: boolean;
  filtered: boolean;
  hasTextSelection: boolean;
  panel: PreviewActions | null;
  peeking: boolean;
  hasMore: boolean;
  loading: boolean;
  randomize: boolean;
  focusSearch(): void;
  blurInput(): void;
  goBack(): void;
  goForward(): void;
  pushLock(): void;
  popLock(): void;
  releaseLock(): void;
  loadMore(): void;
  multiCopy(): boolean;
  multiInsert(): boolean;
  /** Copy or insert the focused row when the panel does not show it; false when there is none. */
  copyFocused(): boolean;
  insertFocused(): boolean;
  /** Whether the panel shows the focused row (or nothing is focused). */
  panelOwnsTransfer: boolean;
  commitPeek(): void;
  clearSearch(): void;
  clearScopeAndFilters(): void;
  toggleHelp(): void;
  togglePreferences(): void;
  stepDensity(step: -1 | 1): void;
  toggleRandomize(): void;
  reRoll(): void;
  setMode(mode: "keyword" | "hybrid" | "sonic"): void;
  searchSimilar(): void;
  clearFilters(): void;
  toggleFastPreview(): void;
  clearHeard(): void;
  toggleFavorite(): void;
  /** Excludes the scoped folders, or includes the folder blocking the refused one again. */
  excludeScope(): void;
  /** Moves the keyboard focus one row (ArrowUp on the first row goes back to the search field). */
  moveFocus(step: -1 | 1, repeat: boolean): void;
  /** ArrowDown in the search field: leave it for the first row. */
  enterList(repeat: boolean): void;
  /** Shift+Arrow: the focused row moves and the selection extends to it. */
  extendFocus(step: -1 | 1): void;
  /** Control+Space: peek at the focused row while the keys are held. */
  startHoldPreview(): void;
  hasRows: boolean;
  spaceOnFocus(): void;
}

/** Fine and coarse steps of the Alt adjusters. */
const STEPS = {
  pitch: [1, 0.1],
  rate: [0.1, 0.02],
  volume: [0.05, 0.01],
} as const;

type Key = KeyLike;

/** Handles one key-down; true when a row acted and the default should be prevented. */
export function dispatchKey(e: Key, c: DispatchContext): boolean {
  const m = (action: string) => matchesShortcut(e, action);
  const free = !c.typing;
  const panel = c.panel;

  if (m("focusSearch")) return c.focusSearch(), true;
  if (m("navHistoryBack")) return c.goBack(), true;
  if (m("navHistoryForward")) return c.goForward(), true;
  if (m("lockWithin")) {
    if (c.searching) {
      c.focusSearch();
      c.pushLock();
    }
    return true;
  }
  if (m("popLock")) return c.popLock(), true;
  if (m("releaseAllLocks")) return c.releaseLock(), true;
  if (free && m("loadMoreResults")) {
    if (c.hasMore && !c.loading) c.loadMore();
    return true;
  }
  if (free && m("copyClipboard")) {
    if (c.hasTextSelection) return false;
    if (c.multiCopy()) return true;
    if (panel && c.panelOwnsTransfer) return panel.copy(), true;
    return c.copyFocused();
  }
  if (free && m("insertToDaw")) {
    if (c.peeking) return c.commitPeek(), true;
    panel?.stop();
    if (c.multiInsert()) return true;
    if (panel && c.panelOwnsTransfer) return panel.insert(), true;
    return c.insertFocused();
  }
  if (m("escapeClear") && !c.dialogOpen && (!c.typing || c.typingInSearch)) {
    const action = escapeAction({ searching: c.searching, scoped: c.scoped, filtered: c.filtered, typing: c.typing });
    if (action === "none") return false;
    if (action === "clearSearch") c.clearSearch();
    else if (action === "clearScopeAndFilters") c.clearScopeAndFilters();
    else c.blurInput();
    return true;
  }
  if (free && m("toggleHelp")) return c.toggleHelp(), true;
  if (m("togglePreferences")) return c.togglePreferences(), true;
  if (free && panel) {
    if (m("togglePreservePitch")) return panel.togglePreservePitch(), true;
    if (m("resetPitchRate")) return panel.resetPitchRate(), true;
    if (m("toggleLoop")) return panel.toggleLoop(), true;
    if (e.key === "Backspace" || e.key === "Delete") return panel.clearRegion(), true;
    if (m("zoomWaveIn") || (e.key === "+" && !e.metaKey && !e.ctrlKey && !e.altKey)) return panel.zoomIn(), true;
    if (m("zoomWaveOut")) return panel.zoomOut(), true;
    if (m("zoomWaveFit")) return panel.zoomFit(), true;
    if (m("toggleWaveNormalize")) return panel.toggleNormalizeWave(), true;
  }
  if ((e.metaKey || e.ctrlKey) && !e.altKey && (e.key === "=" || e.key === "+")) return c.stepDensity(-1), true;
  if (m("zoomRowsOut")) return c.stepDensity(1), true;
  if (m("toggleShuffle")) return c.toggleRandomize(), true;
  if (m("reRollShuffle")) return (c.randomize ? c.reRoll() : c.toggleRandomize()), true;
  if (m("modeKeyword")) return c.setMode("keyword"), true;
  if (m("modeHybrid")) return c.setMode("hybrid"), true;
  if (m("modeSonic")) return c.setMode("sonic"), true;
  if (m("searchSimilarToFocused")) return c.searchSimilar(), true;
  if (m("clearFilters")) return c.clearFilters(), true;
  if (m("toggleFastPreview")) return c.toggleFastPreview(), true;
  if (free && m("clearHeard")) return c.clearHeard(), true;
  if (free && m("toggleFavorite")) return c.toggleFavorite(), true;
  if (free && m("excludeScope")) return c.excludeScope(), true;
  if (free && panel && m("stopPlayback")) return panel.stop(), true;
  if (free && e.altKey && !e.metaKey && !e.ctrlKey && panel) {
    const fine = e.shiftKey ? 1 : 0;
    const sides: [string, string, "pitch" | "rate" | "volume", 1 | -1][] = [
      ["adjustPitchCoarse", "ArrowUp", "pitch", 1],
      ["adjustPitchCoarse", "ArrowDown", "pitch", -1],
      ["adjustRateCoarse", "ArrowRight", "rate", 1],
      ["adjustRateCoarse", "ArrowLeft", "rate", -1],
      ["adjustVolumeCoarse", "BracketRight", "volume", 1],
      ["adjustVolumeCoarse", "BracketLeft", "volume", -1],
    ];
    for (const [action, side, what, sign] of sides) {
      const name = fine ? action.replace("Coarse", "Fine") : action;
      if (!matchesAxis(e, name, side as never)) continue;
      const delta = sign * STEPS[what][fine];
      if (what === "pitch") panel.adjustPitch(delta);
      else if (what === "rate") panel.adjustRate(delta);
      else panel.adjustVolume(delta);
      return true;
    }
  }
  if (free && m("pauseBackground")) {
    panel?.playPause();
    return true;
  }
  if (free && e.code === "Space" && !e.shiftKey && !e.ctrlKey && !e.metaKey) {
    if (c.peeking) return c.commitPeek(), true;
    c.spaceOnFocus();
    return true;
  }
  if (free && m("tempPreview")) {
    if (!c.repeat) c.startHoldPreview();
    return true;
  }
  if (c.sliderFocused) return false;
  const arrow = e.key === "ArrowDown" ? 1 : e.key === "ArrowUp" ? -1 : 0;
  if (arrow !== 0 && c.hasRows && !c.interactiveFocused && !e.altKey) {
    if (e.shiftKey) {
      if (free) c.extendFocus(arrow);
      return free;
    }
    if (c.typing) {
      if (arrow === 1 && c.typingInSearch && !e.metaKey && !e.ctrlKey) return c.enterList(!!c.repeat), true;
      return false;
    }
    c.moveFocus(arrow, !!c.repeat);
    return true;
  }
  if (free && e.key === "Enter" && !e.metaKey && !e.ctrlKey) {
    if (c.peeking) return c.commitPeek(), true;
    if (panel) return panel.returnToStart(), true;
  }
  return false;
}
