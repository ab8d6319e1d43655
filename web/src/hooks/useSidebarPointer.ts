// Presses on sidebar rows: a plain press chooses on click; a press with
// Shift, Command or Control (also when only the key events told us it is
// held) chooses on release and swallows the click after it. A plain primary
// press on a library, folder or favourite row may instead become a drag of
// that folder onto a collection row once the pointer moved 6 px.

import { useCallback, useEffect, useRef, useState } from "react";
import type { ScopeEntry } from "../lib/sidecarTypes";

export const DRAG_THRESHOLD_PX = 6;

export interface FolderDrag {
  pair: ScopeEntry;
  name: string;
  x: number;
  y: number;
  /** The collection row under the pointer. */
  over: number | null;
}

export interface RowPressOptions {
  select: (modifier: boolean) => void;
  /** What the row drags; absent for rows that cannot be dragged. */
  drag?: { pair: ScopeEntry; name: string } | null;
}

const isControl = (target: EventTarget | null, row: Element) => {
  const el = target instanceof Element ? target.closest("button, input") : null;
  return el !== null && el !== row && row.contains(el);
};

function collectionUnder(x: number, y: number): number | null {
  const el = document.elementFromPoint?.(x, y)?.closest("[data-collection-id]");
  const id = el ? Number(el.getAttribute("data-collection-id")) : NaN;
  return Number.isFinite(id) ? id : null;
}

export function useSidebarPointer(onDropFolder: (collectionId: number, pair: ScopeEntry) => void) {
  const held = useRef(false);
  const pendingModifier = useRef<Element | null>(null);
  const swallowClick = useRef(false);
  const [drag, setDrag] = useState<FolderDrag | null>(null);
  const dropRef = useRef(onDropFolder);
  dropRef.current = onDropFolder;

  useEffect(() => {
    const track = (e: KeyboardEvent) => {
      held.current = e.shiftKey || e.metaKey || e.ctrlKey;
    };
    const forget = () => {
      held.current = false;
    };
    window.addEventListener("keydown", track, true);
    window.addEventListener("keyup", track, true);
    window.addEventListener("blur", forget);
    return () => {
      window.removeEventListener("keydown", track, true);
      window.removeEventListener("keyup", track, true);
      window.removeEventListener("blur", forget);
    };
  }, []);

  const watchDrag = useCallback((start: { x: number; y: number }, what: { pair: ScopeEntry; name: string }) => {
    let active = false;
    let over: number | null = null;
    const end = () => {
      window.removeEventListener("mousemove", move, true);
      window.removeEventListener("mouseup", up, true);
      window.removeEventListener("keydown", key, true);
      setDrag(null);
    };
    const move = (e: MouseEvent) => {
      if (!active && Math.hypot(e.clientX - start.x, e.clientY - start.y) < DRAG_THRESHOLD_PX) return;
      active = true;
      over = collectionUnder(e.clientX, e.clientY);
      setDrag({ ...what, x: e.clientX, y: e.clientY, over });
    };
    const up = () => {
      end();
      if (!active) return;
      swallowClick.current = true;
      if (over !== null) dropRef.current(over, what.pair);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopImmediatePropagation();
      if (active) swallowClick.current = true;
      end();
    };
    window.addEventListener("mousemove", move, true);
    window.addEventListener("mouseup", up, true);
    window.addEventListener("keydown", key, true);
  }, []);

  /** The press handlers of one row. */
  const rowPress = useCallback(
    (opts: RowPressOptions) => ({
      onMouseDown: (e: React.MouseEvent) => {
        swallowClick.current = false;
        pendingModifier.current = null;
        if (e.button !== 0 || isControl(e.target, e.currentTarget)) return;
        if (e.shiftKey || e.metaKey || e.ctrlKey || held.current) {
          e.preventDefault();
          pendingModifier.current = e.currentTarget;
          return;
        }
        if (opts.drag) watchDrag({ x: e.clientX, y: e.clientY }, opts.drag);
      },
      onMouseUp: (e: React.MouseEvent) => {
        if (pendingModifier.current !== e.currentTarget) return;
        pendingModifier.current = null;
        swallowClick.current = true;
        opts.select(true);
      },
      onClick: (e: React.MouseEvent) => {
        if (swallowClick.current) {
          swallowClick.current = false;
          return;
        }
        if (isControl(e.target, e.currentTarget)) return;
        opts.select(false);
      },
    }),
    [watchDrag],
  );

  return { rowPress, drag };
}
