// Draws a long result list as a window of rows around the scroll position of its scroll container
// (the rules are lib/rowWindow): follows scrolling and the container's size, measures the drawn
// rows, and scrolls a row that is not drawn into view when asked.

import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState, type RefObject } from "react";
import {
  estimatedPitch,
  measuredPitch,
  rowWindow,
  scrollToShow,
  windowPadding,
  type RowMetrics,
  type RowWindow,
} from "../lib/rowWindow";

export interface RowWindowView {
  window: RowWindow;
  padding: { top: number; bottom: number };
  /** Scrolls a row into view with the least movement and draws it. */
  reveal(index: number): void;
}

interface Measured {
  pitch: number | null;
  viewport: number;
  offset: number;
}

const sameMeasure = (a: Measured, b: Measured) =>
  a.viewport === b.viewport &&
  Math.abs(a.offset - b.offset) < 0.5 &&
  (a.pitch === b.pitch || (a.pitch !== null && b.pitch !== null && Math.abs(a.pitch - b.pitch) < 0.5));

export function useRowWindow(
  count: number,
  boxRef: RefObject<HTMLElement> | undefined,
  listRef: RefObject<HTMLElement>,
  tokens: { padY: number; playButton: number; listGap: number },
): RowWindowView {
  const [measured, setMeasured] = useState<Measured>({ pitch: null, viewport: 0, offset: 0 });
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  // The scroll position as the scroll events and reveal left it; a laid-out container is read directly.
  const scrollTop = useRef(0);
  const drawn = useRef<RowWindow | null>(null);

  const metrics: RowMetrics = {
    pitch: measured.pitch ?? estimatedPitch(tokens),
    viewport: measured.viewport,
    offset: measured.offset,
  };
  const box = boxRef?.current ?? null;
  if (box && box.clientHeight > 0) scrollTop.current = box.scrollTop;
  const win = rowWindow(count, scrollTop.current, metrics, drawn.current);
  const live = useRef({ count, metrics, win });
  live.current = { count, metrics, win };

  // The sizes the rows were drawn at: after each new window or density, and once the scroll
  // container is there (a list mounted with its container is laid out only after its own effects).
  const { listGap, padY, playButton } = tokens;
  const measure = useRef(() => {});
  measure.current = () => {
    const container = boxRef?.current;
    const list = listRef.current;
    if (!container || !list) return;
    const rows = list.children;
    let pitch: number | null = null;
    if (rows.length > 0) {
      const first = rows[0].getBoundingClientRect();
      const last = rows[rows.length - 1].getBoundingClientRect();
      pitch = measuredPitch(first.top, last.top, last.height, rows.length, listGap);
    }
    const next: Measured = {
      pitch: pitch ?? measured.pitch,
      viewport: container.clientHeight,
      offset: list.getBoundingClientRect().top - container.getBoundingClientRect().top + container.scrollTop,
    };
    setMeasured((prev) => (sameMeasure(prev, next) ? prev : next));
  };
  useLayoutEffect(() => {
    drawn.current = win;
    measure.current();
  }, [win, listGap, padY, playButton]);

  useEffect(() => {
    const container = boxRef?.current;
    if (!container) return;
    const onScroll = () => {
      scrollTop.current = container.scrollTop;
      const { count: n, metrics: m, win: w } = live.current;
      if (rowWindow(n, scrollTop.current, m, w) !== w) redraw();
    };
    container.addEventListener("scroll", onScroll, { passive: true });
    measure.current();
    const resize =
      typeof ResizeObserver === "function"
        ? new ResizeObserver(() => {
            const viewport = container.clientHeight;
            setMeasured((prev) => (prev.viewport === viewport ? prev : { ...prev, viewport }));
          })
        : null;
    resize?.observe(container);
    return () => {
      container.removeEventListener("scroll", onScroll);
      resize?.disconnect();
    };
  }, [boxRef]);

  const reveal = useCallback(
    (index: number) => {
      const to = scrollToShow(index, scrollTop.current, live.current.metrics);
      if (to === null) return;
      scrollTop.current = to;
      const container = boxRef?.current;
      if (container) container.scrollTop = to;
      redraw();
    },
    [boxRef],
  );

  return { window: win, padding: windowPadding(count, win, metrics.pitch), reveal };
}
