// The search bar's rules apart from its drawing: the typing debounce, which
// dropped files count as audio, the blend percentage editor, the NOT hint
// line, when the bar is compact, and its tooltips.

import { browserTimers, type Timers } from "./hostTypes";
import { notExclusions, notSuggestions } from "./queryChips";

export const TYPING_DEBOUNCE_MS = 300;
export const COMPACT_WIDTH_PX = 880;
export const RESULT_COUNT_CHOICES = [50, 100, 200, 500] as const;
export const DRAGGED_RESULT_FALLBACK_NAME = "audio.wav";
export const CHIP_LABEL_COLLAPSE_PX = 16;

const AUDIO_NAME = /\.(wav|flac|aif|aiff|mp3|ogg|m4a|opus|wma)$/i;

/** A dropped file counts as audio by its MIME type or its extension. */
export function isAudioDropFile(file: { name: string; type: string }): boolean {
  return file.type.startsWith("audio/") || AUDIO_NAME.test(file.name);
}

/** The name a dragged result is wrapped under when dropped on the field. */
export function draggedResultName(relativePath: string): string {
  const last = relativePath.split(/[\\/]/).pop() ?? "";
  return last !== "" ? last : DRAGGED_RESULT_FALLBACK_NAME;
}

/** The percentage editor accepts digits only. */
export const digitsOnly = (text: string) => text.replace(/[^0-9]/g, "");

/** The blend a typed percentage sets (0..1), or null when nothing parses. */
export function parseBlendPercent(text: string): number | null {
  const n = parseInt(digitsOnly(text), 10);
  if (!Number.isFinite(n)) return null;
  return Math.min(Math.max(n, 0), 100) / 100;
}

export interface NotHints {
  exclusions: string | null;
  suggestions: string | null;
  tooltip: string;
}

/** The hint line next to the blend control. */
export function notHints(query: string): NotHints {
  const ex = notExclusions(query);
  const sug = notSuggestions(query);
  const exclusions = ex.length > 0 ? `Excluding ${ex.join(", ")}` : null;
  const suggestions =
    sug.length > 0 ? `Did you mean ${sug.map((t) => `NOT ${t}`).join(", ")}? Use uppercase NOT to exclude.` : null;
  return { exclusions, suggestions, tooltip: [exclusions, suggestions].filter(Boolean).join(" · ") };
}

export const isCompactBar = (controlsWidth: number) => controlsWidth > 0 && controlsWidth <= COMPACT_WIDTH_PX;

/** The example box replaces the field until the search by example is locked under its own name. */
export function showsExampleBox(audioFileName: string | null, lockLabels: readonly string[]): boolean {
  if (audioFileName === null) return false;
  return lockLabels.length === 0 || lockLabels[lockLabels.length - 1] !== audioFileName;
}

const chord = (mac: boolean, macText: string, pcText: string) => (mac ? macText : pcText);

export function lockButtonTitle(isSearching: boolean, layers: number, mac: boolean): string {
  if (!isSearching) return "Run a search first, then lock its results to search within them";
  const c = chord(mac, "⌘L", "Ctrl+L");
  return layers > 0
    ? `Lock again - stack another search-within layer (${c})`
    : `Lock these results, then search within them (${c})`;
}

export const lockOptionsTitle = (enabled: boolean) =>
  enabled
    ? "Lock options: release a layer, release all, or lock again (also right-click)"
    : "Lock options appear once a layer is locked";

export const layerBadgeTitle = (n: number) => `${n} search-within ${n === 1 ? "layer" : "layers"} active`;

export function shuffleTitle(on: boolean, searching: boolean, mac: boolean): string {
  const c = chord(mac, "⌘S", "Ctrl+S");
  if (on) return `Randomized order on - click to return to ${searching ? "ranked" : "the folder"} order (${c})`;
  return `Randomize order - ${searching ? "resurface different sounds at the top" : "see a random slice of your library"} (${c})`;
}

export const reRollTitle = (on: boolean, mac: boolean) =>
  on
    ? `Re-roll - shuffle to a new order (${chord(mac, "⇧⌘S", "Ctrl+Shift+S")})`
    : "Turn on randomized order first, then re-roll it";

export const resultCountTitle = (searching: boolean, limit: number) =>
  searching ? `Up to ${limit} results per search - click to change` : "Result count applies once a search runs";

/**
 * The field's text and its hand-over: an empty (or blank) text goes at once,
 * any other 300 ms after the last change; only one timer exists.
 */
export function createQueryDebounce(onQueryChange: (text: string) => void, timers: Timers = browserTimers) {
  let timer: unknown = null;
  let local = "";
  // The last text handed over that the controller has not yet echoed back. Its echo can arrive
  // after newer typing (the page renders late on a busy machine) and must not undo that typing.
  let unechoed: string | null = null;
  const cancel = () => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
  };
  const handOver = (text: string) => {
    unechoed = text;
    onQueryChange(text);
  };
  return {
    text: () => local,
    change(text: string): void {
      local = text;
      cancel();
      if (text.trim() === "") {
        handOver(text);
        return;
      }
      timer = timers.setTimeout(() => {
        timer = null;
        handOver(text);
      }, TYPING_DEBOUNCE_MS);
    },
    /**
     * The controller's query changed. The echo of our own hand-over is taken as such; any other
     * value (history, clear, restore) replaces the local text. True when the local text was replaced.
     */
    syncQuery(query: string): boolean {
      if (unechoed !== null && query === unechoed) {
        unechoed = null;
        return false;
      }
      unechoed = null;
      if (query === local) return false;
      cancel();
      local = query;
      return true;
    },
    /** A search by example started, or the search was cleared. */
    clear(): void {
      cancel();
      local = "";
    },
    /** Escape in the field: a local text that differs from the query is emptied and handed over. */
    escape(query: string): boolean {
      if (local === query) return false;
      cancel();
      local = "";
      handOver("");
      return true;
    },
    dispose: cancel,
  };
}
