// The one table of keyboard shortcuts: the dispatcher asks it whether a key
// event is an action, the help dialog lists it, tooltips print its chords.
// Also the query syntax help and what Escape does.

export type ShortcutGroup = "Navigation" | "Search" | "Playback" | "Transfer" | "View";
export type ShortcutMod = "mod" | "ctrl" | "shift" | "alt";
export type ShortcutAxis = "updown" | "leftright" | "brackets";

export interface ShortcutEntry {
  action: string;
  group: ShortcutGroup;
  label: string;
  key?: string;
  code?: string;
  mods: ShortcutMod[];
  axis?: ShortcutAxis;
  note?: string;
}

export const SHORTCUT_GROUPS: readonly ShortcutGroup[] = ["Navigation", "Search", "Playback", "Transfer", "View"];

const k = (
  action: string,
  group: ShortcutGroup,
  label: string,
  key: string,
  mods: ShortcutMod[] = [],
  extra: Partial<ShortcutEntry> = {},
): ShortcutEntry => ({ action, group, label, key, mods, ...extra });
const c = (action: string, group: ShortcutGroup, label: string, code: string, mods: ShortcutMod[] = []): ShortcutEntry => ({
  action,
  group,
  label,
  code,
  mods,
});
const a = (action: string, group: ShortcutGroup, label: string, axis: ShortcutAxis, mods: ShortcutMod[]): ShortcutEntry => ({
  action,
  group,
  label,
  axis,
  mods,
});

export const FAST_PREVIEW_NOTE =
  "While enabled, clicking a result plays it immediately and arrow presses audition the rows they land on.";

export function isMacPlatform(platform: string, userAgent: string): boolean {
  const text = platform !== "" ? platform : userAgent;
  return /Mac|iPhone|iPad/.test(text);
}

function pageIsMac(): boolean {
  if (typeof navigator === "undefined") return false;
  return isMacPlatform(navigator.platform ?? "", navigator.userAgent ?? "");
}

/** The 48 shortcuts, in the order the help dialog shows them. */
export function shortcutTable(mac: boolean = pageIsMac()): readonly ShortcutEntry[] {
  return [
    k("navDown", "Navigation", "Next result (or enter list)", "ArrowDown"),
    k("navUp", "Navigation", "Previous result (or back to search)", "ArrowUp"),
    a("extendSelection", "Navigation", "Extend selection to the next / previous result", "updown", ["shift"]),
    k("focusSearch", "Navigation", "Jump to search (new search)", "f", ["mod"]),
    k("navHistoryBack", "Navigation", "Back (previous search)", "[", ["mod"]),
    k("navHistoryForward", "Navigation", "Forward (next search)", "]", ["mod"]),
    c("tempPreview", "Navigation", "Hold: preview arrow-focused row", "Space", ["ctrl"]),
    k("commitPreview", "Navigation", "Commit hold-preview (while holding)", "Enter", ["ctrl"]),
    c("pauseBackground", "Navigation", "Play / pause Focused sound", "Space", ["shift"]),
    k("lockWithin", "Search", "Search within results (lock)", "l", ["mod"]),
    k("popLock", "Search", "Back out one search-within layer", "l", ["mod", "shift"]),
    k("releaseAllLocks", "Search", "Release all search-within layers (keep query)", "l", ["mod", "alt"], { code: "KeyL" }),
    k("toggleShuffle", "Search", "Toggle randomized order", "s", ["mod"]),
    k("reRollShuffle", "Search", "Re-roll randomized order", "s", ["mod", "shift"]),
    k("modeKeyword", "Search", "Keyword search mode", "1", ["mod"]),
    k("modeHybrid", "Search", "Hybrid search mode (last blend)", "2", ["mod"]),
    k("modeSonic", "Search", "Sonic search mode", "3", ["mod"]),
    k("searchSimilarToFocused", "Search", "Find sounds similar to the Focused result", "e", ["mod"]),
    k("loadMoreResults", "Search", "Load more results", "ArrowDown", ["mod", "shift"]),
    k("clearHeard", "Search", "Clear heard-result highlights", "h"),
    k("toggleFavorite", "Search", "Favorite / unfavorite sound", "f"),
    k("clearFilters", "Search", "Clear property filters", "x", ["mod", "shift"]),
    k("excludeScope", "Search", "Exclude the scoped folder, or include the highlighted one again", "e", ["mod", "shift"]),
    k("escapeClear", "Search", "Clear search (then scope and filters)", "Escape"),
    c("playPause", "Playback", "Play arrow-highlighted sound (a selection plays from its start)", "Space"),
    k("returnToStart", "Playback", "Return to start of selection / file", "Enter"),
    k("stopPlayback", "Playback", "Stop (park at selection or file start)", "0"),
    k("toggleFastPreview", "Playback", "Fast preview mode (click and arrows audition)", "p", ["mod", "shift"], {
      note: FAST_PREVIEW_NOTE,
    }),
    a("adjustPitchCoarse", "Playback", "Pitch ± semitone", "updown", ["alt"]),
    a("adjustPitchFine", "Playback", "Pitch ± (fine)", "updown", ["alt", "shift"]),
    a("adjustRateCoarse", "Playback", "Speed", "leftright", ["alt"]),
    a("adjustRateFine", "Playback", "Speed (fine)", "leftright", ["alt", "shift"]),
    a("adjustVolumeCoarse", "Playback", "Volume", "brackets", ["alt"]),
    a("adjustVolumeFine", "Playback", "Volume (fine)", "brackets", ["alt", "shift"]),
    k("resetPitchRate", "Playback", "Reset pitch & speed", "r"),
    k("togglePreservePitch", "Playback", "Toggle preserve pitch", "p"),
    k("toggleLoop", "Playback", "Toggle loop (selection or whole file)", "l"),
    k("clearRegion", "Playback", "Clear selection", "Backspace"),
    k("copyClipboard", "Transfer", "Copy sound to clipboard", "c", ["mod"]),
    k("insertToDaw", "Transfer", "Insert sound into focused DAW", "Enter", ["mod"]),
    k("zoomWaveIn", "View", "Zoom waveform in", "="),
    k("zoomWaveOut", "View", "Zoom waveform out", "-"),
    k("zoomWaveFit", "View", "Zoom waveform to fit", "z"),
    k("toggleWaveNormalize", "View", "Normalize waveform height (drawing only)", "n", [], {
      note: "Off by default: the waveform draws true amplitude, so a quiet file looks quiet. Drawing only - playback and exports are unchanged.",
    }),
    k("zoomRowsIn", "View", "Zoom result rows larger", "+", ["mod"]),
    k("zoomRowsOut", "View", "Zoom result rows smaller", "-", ["mod"], {
      note: `Also pinch on compatible trackpads, or ${mac ? "⌘" : "Ctrl"}+scroll over the list`,
    }),
    k("toggleHelp", "View", "Show / hide keyboard shortcuts", "?"),
    k("togglePreferences", "View", "Show / hide preferences", ",", ["mod"]),
  ];
}

const MATCH_TABLE = shortcutTable(false);
const BY_ACTION = new Map(MATCH_TABLE.map((e) => [e.action, e]));

export function shortcutEntry(action: string): ShortcutEntry | null {
  return BY_ACTION.get(action) ?? null;
}

/** The parts of a key event the matcher reads. */
export interface KeyLike {
  key: string;
  code: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

function modifiersMatch(e: KeyLike, entry: ShortcutEntry): boolean {
  const mods = entry.mods;
  if (mods.includes("ctrl")) {
    if (!e.ctrlKey || e.metaKey) return false;
  } else if ((e.metaKey || e.ctrlKey) !== mods.includes("mod")) {
    return false;
  }
  return e.shiftKey === mods.includes("shift") && e.altKey === mods.includes("alt");
}

/** Whether the key event is the action's shortcut; false for an unknown action. */
export function matchesShortcut(e: KeyLike, action: string): boolean {
  const entry = BY_ACTION.get(action);
  if (!entry) return false;
  // "?" needs Shift on most layouts and none on some: Shift is not checked.
  if (entry.key === "?") return !e.metaKey && !e.ctrlKey && !e.altKey && e.key === "?";
  if (entry.axis || !modifiersMatch(e, entry)) return false;
  if (entry.code !== undefined) return e.code === entry.code;
  return entry.key !== undefined && e.key.toLowerCase() === entry.key.toLowerCase();
}

export type AxisSide = "ArrowUp" | "ArrowDown" | "ArrowLeft" | "ArrowRight" | "BracketLeft" | "BracketRight";

/** Whether the event is the named side of an axis shortcut. */
export function matchesAxis(e: KeyLike, action: string, side: AxisSide): boolean {
  const entry = BY_ACTION.get(action);
  if (!entry || !entry.axis || !modifiersMatch(e, entry)) return false;
  return entry.axis === "brackets" ? e.code === side : e.key === side;
}

const MOD_ORDER: readonly ShortcutMod[] = ["ctrl", "mod", "shift", "alt"];
const MAC_MOD: Record<ShortcutMod, string> = { ctrl: "⌃", mod: "⌘", shift: "⇧", alt: "⌥" };
const PC_MOD: Record<ShortcutMod, string> = { ctrl: "Ctrl", mod: "Ctrl", shift: "Shift", alt: "Alt" };
const AXIS_TEXT: Record<ShortcutAxis, string> = { leftright: "←/→", updown: "↑/↓", brackets: "[/]" };

function keyText(entry: ShortcutEntry, mac: boolean): string {
  if (entry.axis) return AXIS_TEXT[entry.axis];
  if (entry.code === "Space") return "Space";
  const key = entry.key ?? entry.code ?? "";
  switch (key) {
    case "ArrowDown":
      return "↓";
    case "ArrowUp":
      return "↑";
    case "ArrowLeft":
      return "←";
    case "ArrowRight":
      return "→";
    case "Enter":
      return mac ? "↩" : "Enter";
    case "Escape":
      return "Esc";
    case "Backspace":
      return mac ? "⌫ / Del" : "Backspace / Del";
    case "=":
      return "+ / =";
    default:
      return key.length === 1 ? key.toUpperCase() : key;
  }
}

/** The printed chord of an action; empty for an unknown one. */
export function chordLabel(action: string, mac: boolean = pageIsMac()): string {
  const entry = BY_ACTION.get(action);
  if (!entry) return "";
  const names = mac ? MAC_MOD : PC_MOD;
  const parts = MOD_ORDER.filter((m) => entry.mods.includes(m)).map((m) => names[m]);
  parts.push(keyText(entry, mac));
  return parts.join(mac ? "" : "+");
}

export type ArrowName = "left" | "up" | "right" | "down";
/** A printed chord in pieces: plain text, and the arrow keys, which are drawn rather than typeset. */
export type ChordPart = string | { arrow: ArrowName; glyph: string };

const ARROW_GLYPHS: Record<string, ArrowName> = { "←": "left", "↑": "up", "→": "right", "↓": "down" };

export function chordParts(chord: string): ChordPart[] {
  const out: ChordPart[] = [];
  for (const piece of chord.split(/([←↑→↓])/)) {
    if (piece === "") continue;
    const arrow = ARROW_GLYPHS[piece];
    out.push(arrow ? { arrow, glyph: piece } : piece);
  }
  return out;
}

/** The help dialog's sections: groups in order, empty ones skipped. */
export function shortcutsByGroup(mac: boolean = pageIsMac()): { group: ShortcutGroup; entries: ShortcutEntry[] }[] {
  const table = shortcutTable(mac);
  return SHORTCUT_GROUPS.map((group) => ({ group, entries: table.filter((e) => e.group === group) })).filter(
    (s) => s.entries.length > 0,
  );
}

export type EscapeAction = "clearSearch" | "clearScopeAndFilters" | "blurInput" | "none";

/** What Escape does now: the search first, then scope and filters, then the focused field. */
export function escapeAction(state: { searching: boolean; scoped: boolean; filtered: boolean; typing: boolean }): EscapeAction {
  if (state.searching) return "clearSearch";
  if (state.scoped || state.filtered) return "clearScopeAndFilters";
  if (state.typing) return "blurInput";
  return "none";
}

export const QUERY_SYNTAX_HELP: readonly { form: string; label: string }[] = [
  { form: "NOT term", label: "Exclude - negates the next word only" },
  { form: 'NOT "broken glass"', label: "Quote to exclude a multi-word concept" },
  { form: "NOT metal NOT glass", label: "Repeat per term - exclusions combine" },
  { form: "explosion NOT debris", label: "Positive part ranks, NOT part removes" },
  { form: "NOT impact", label: "Alone: everything except that concept" },
];

export const QUERY_SYNTAX_NOTES: readonly string[] = [
  'NOT must be uppercase and on its own - lowercase "not" is a normal search word (it appears in real filenames).',
  "The blend slider sets how NOT excludes: at Keyword it matches text (names, metadata) only. Anywhere toward Sonic also removes sounds that contain characteristics of the excluded phrase.",
];
