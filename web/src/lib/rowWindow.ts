// Which rows of a long result list to draw: the rows in view and a few either side. The rows left
// out keep their space as padding above and below the drawn ones, so the scroll height, the scroll
// bar and paging by scrolling stay as if every row were drawn.

/** Rows drawn beyond each edge of the view, so a short scroll shows rows already drawn. */
export const ROW_OVERSCAN = 8;
/** The view assumed before the scroll container has a size (it is hidden, or not laid out). */
export const FALLBACK_VIEWPORT_PX = 1200;

export interface RowMetrics {
  /** From one row's top to the next row's top (row height plus the gap between rows). */
  pitch: number;
  /** Height of the scroll container's view; 0 when unknown. */
  viewport: number;
  /** From the top of the scroll container's content to the top of the first row. */
  offset: number;
}

/** Rows start (inclusive) to end (exclusive) are drawn. */
export interface RowWindow {
  start: number;
  end: number;
}

/**
 * The rows to draw at a scroll position. `current` is kept while it still holds every row in
 * view and not many more, so scrolling redraws only every few rows rather than on every scroll
 * event.
 */
export function rowWindow(count: number, scrollTop: number, m: RowMetrics, current: RowWindow | null = null): RowWindow {
  if (count <= 0) return current && current.start === 0 && current.end === 0 ? current : { start: 0, end: 0 };
  const pitch = m.pitch > 0 ? m.pitch : 1;
  const viewport = m.viewport > 0 ? m.viewport : FALLBACK_VIEWPORT_PX;
  const top = scrollTop - m.offset;
  const first = clamp(Math.floor(top / pitch), 0, count - 1);
  const last = clamp(Math.ceil((top + viewport) / pitch), first + 1, count);
  const holds = current && current.start <= first && current.end >= last && current.end <= count;
  // A window drawn for a taller view (or before the rows were measured) is drawn again smaller.
  if (holds && first - current.start <= 2 * ROW_OVERSCAN && current.end - last <= 2 * ROW_OVERSCAN) return current;
  return { start: Math.max(0, first - ROW_OVERSCAN), end: Math.min(count, last + ROW_OVERSCAN) };
}

/** The space of the rows left out above and below the drawn ones, in pixels. */
export function windowPadding(count: number, w: RowWindow, pitch: number): { top: number; bottom: number } {
  return { top: w.start * pitch, bottom: Math.max(0, count - w.end) * pitch };
}

/**
 * The scroll position that brings a row into view with the least movement ("nearest"), or null
 * when it is in view already.
 */
export function scrollToShow(index: number, scrollTop: number, m: RowMetrics): number | null {
  const viewport = m.viewport > 0 ? m.viewport : FALLBACK_VIEWPORT_PX;
  const rowTop = m.offset + index * m.pitch;
  const rowBottom = rowTop + m.pitch;
  if (rowTop < scrollTop) return rowTop;
  if (rowBottom > scrollTop + viewport) return rowBottom - viewport;
  return null;
}

/**
 * A row's pitch before any row has been measured: its padding, its border, its two text lines
 * or its play button (whichever is taller), and the gap to the next row.
 */
export function estimatedPitch(t: { padY: number; playButton: number; listGap: number }): number {
  const TWO_LINES_PX = 32;
  const BORDER_PX = 2;
  return 2 * t.padY + BORDER_PX + Math.max(t.playButton, TWO_LINES_PX) + t.listGap;
}

/**
 * The pitch of drawn rows from the tops of the first and last of them (the gap is what lies
 * between), or null when they have no size (not laid out).
 */
export function measuredPitch(firstTop: number, lastTop: number, lastHeight: number, drawn: number, gap: number): number | null {
  if (drawn >= 2) {
    const pitch = (lastTop - firstTop) / (drawn - 1);
    return pitch > 0 ? pitch : null;
  }
  return drawn === 1 && lastHeight > 0 ? lastHeight + gap : null;
}

function clamp(v: number, lo: number, hi: number): number {
  return Math.min(Math.max(v, lo), hi);
}
