// Parsers of NOT terms in a query: the exclusions the service will apply, and
// exclusions the user probably meant but wrote the wrong way.

/** Cuts a query into double-quoted runs (quotes kept) and runs of non-space characters. */
export function queryTokens(query: string): string[] {
  return query.match(/"[^"]*"|\S+/g) ?? [];
}

const isQuoted = (t: string) => t.length >= 2 && t.startsWith('"') && t.endsWith('"');

/** Terms excluded with an uppercase NOT, unquoted. */
export function notExclusions(query: string): string[] {
  const tokens = queryTokens(query);
  const out: string[] = [];
  for (let i = 0; i < tokens.length; i++) {
    if (tokens[i] !== "NOT" || i + 1 >= tokens.length) continue;
    let term = tokens[i + 1];
    if (term.startsWith('"')) term = term.slice(1);
    if (term.endsWith('"')) term = term.slice(0, -1);
    if (term !== "") out.push(term);
    i++;
  }
  return out;
}

/** Terms written as a lowercase "not x" or "-x", which the service treats as plain words. */
export function notSuggestions(query: string): string[] {
  const tokens = queryTokens(query);
  const out: string[] = [];
  const add = (t: string) => {
    if (!out.includes(t)) out.push(t);
  };
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    if (isQuoted(t)) continue;
    if (t === "NOT") {
      i++;
      continue;
    }
    if (t.toUpperCase() === "NOT") {
      if (i + 1 < tokens.length) {
        add(tokens[i + 1]);
        i++;
      }
      continue;
    }
    if (/^-+\p{L}/u.test(t)) add(t.replace(/^-+/, ""));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The "Within" chip: which search-within layers stay visible in its slot.

/** Widths measured from an invisible copy of the full chip. */
export interface WithinMeasure {
  /** The whole chip minus its trail of phrases: prefix, padding, the × button. */
  chrome: number;
  /** Width of each layer label, oldest first. */
  phrases: number[];
  /** Width of one "›" separator. */
  sep: number;
  /** Width of the "…" button. */
  ellipsis: number;
}

export type WithinLayout = { kind: "full" } | { kind: "collapsed"; head: boolean; tail: number };

export interface SlotBounds {
  min: number;
  max: number;
}

/** Least room left for a label, and the tolerance of every fit test. */
export const WITHIN_MIN_LABEL_PX = 24;
export const FIT_TOLERANCE_PX = 0.01;

const sum = (xs: number[]) => xs.reduce((a, b) => a + b, 0);

/** The slot's bounds; null while there is nothing to measure. */
export function withinBounds(m: WithinMeasure): SlotBounds | null {
  const n = m.phrases.length;
  if (n === 0 || !(m.chrome > 0)) return null;
  const full = m.chrome + sum(m.phrases) + (n - 1) * m.sep;
  const max = Math.ceil(full);
  const least = m.chrome + WITHIN_MIN_LABEL_PX + (n >= 2 ? m.ellipsis + m.sep : 0);
  return { max, min: Math.min(max, Math.ceil(least)) };
}

/** Everything when it fits; else the oldest layer, "…" and as many of the newest as fit. */
export function withinLayout(m: WithinMeasure, width: number): WithinLayout | null {
  const n = m.phrases.length;
  if (n === 0 || !(m.chrome > 0)) return null;
  const full = m.chrome + sum(m.phrases) + (n - 1) * m.sep;
  if (n === 1 || full <= width + FIT_TOLERANCE_PX) return { kind: "full" };
  for (let t = n - 2; t >= 1; t--) {
    const newest = m.phrases.slice(n - t);
    const need = m.chrome + m.phrases[0] + m.sep + m.ellipsis + m.sep + sum(newest) + (t - 1) * m.sep;
    if (need <= width + FIT_TOLERANCE_PX) return { kind: "collapsed", head: true, tail: t };
  }
  return { kind: "collapsed", head: false, tail: 1 };
}

export function sameWithinLayout(a: WithinLayout | null, b: WithinLayout | null): boolean {
  if (a === null || b === null) return a === b;
  if (a.kind === "full" || b.kind === "full") return a.kind === b.kind;
  return a.head === b.head && a.tail === b.tail;
}

export function sameSlotBounds(a: SlotBounds | null, b: SlotBounds | null): boolean {
  if (a === null || b === null) return a === b;
  return a.min === b.min && a.max === b.max;
}

/** Layer indices to show, with "…" where layers are collapsed. */
export function withinSequence(layout: WithinLayout, count: number): (number | "ellipsis")[] {
  const all = Array.from({ length: count }, (_, i) => i);
  if (layout.kind === "full") return all;
  const tail = all.slice(Math.max(0, count - layout.tail));
  return [...(layout.head ? [0] : []), "ellipsis", ...tail];
}

export const WITHIN_CHIP_TITLE =
  "Searches are constrained to all results of this search (the full set, not just the rows on screen)";
export const WITHIN_RELEASE_TITLE = "Release all locked layers (Esc clears the whole search)";

/** Title of an older layer's button (and of its menu item). */
export function withinLayerTitle(label: string, mac: boolean): string {
  return `Back to "${label}" (${mac ? "⇧⌘L" : "Ctrl+Shift+L"} steps back one layer)`;
}

export function withinCurrentTitle(label: string): string {
  return `"${label}" is the current layer`;
}

export function withinEllipsisTexts(count: number): { name: string; title: string } {
  return {
    name: `Show all ${count} search-within layers`,
    title: `Show all ${count} layers and jump back to any of them`,
  };
}

// ---------------------------------------------------------------------------
// The chip row: when the "Scope:" and "Excluded:" labels give way.

/** One child of the chip row, as the overflow test counts it. */
export type ChipRowItem =
  /** A chip may shrink down to its chrome: counted without its label. */
  | { kind: "chip"; width: number; labelWidth: number }
  /** A label or badge that keeps its natural width. */
  | { kind: "fixed"; width: number }
  /** Anything else that may shrink, such as the Within slot: counted at its least width. */
  | { kind: "shrinking"; minWidth: number };

/** Whether the row's content, shrunk as far as it goes, is still wider than the row. */
export function chipRowOverflows(items: readonly ChipRowItem[], gap: number, rowWidth: number): boolean {
  if (items.length === 0 || !(rowWidth > 0)) return false;
  let need = gap * (items.length - 1);
  for (const it of items) {
    if (it.kind === "chip") need += Math.max(0, it.width - it.labelWidth);
    else if (it.kind === "fixed") need += it.width;
    else need += it.minWidth;
  }
  return need > rowWidth + FIT_TOLERANCE_PX;
}

/** A chip's label gives way once its box is too narrow to show anything useful of its text. */
export function chipLabelHidden(boxWidth: number, textWidth: number, collapsePx: number): boolean {
  return boxWidth < collapsePx && textWidth > boxWidth;
}
