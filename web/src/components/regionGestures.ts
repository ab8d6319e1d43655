// Pointer work on the waveform's one region, on top of the waveform library's
// regions: a drag across the waveform draws a new region from the press to the
// release, an edge dragged across its opposite edge swaps sides instead of
// stopping, an edge held beyond a zoomed view scrolls it, a release outside the
// window restores the last bounds, and the region's body drags the rendered
// sound out of the window instead of seeking.

import {
  autoScrollDelta,
  dragEdge,
  frameTime,
  regionMs,
  type Bounds,
} from "../lib/regionSelection";

/** The parts of a library region this code moves. */
export interface EditableRegion {
  start: number;
  end: number;
  element: HTMLElement | null;
  setOptions(o: { start?: number; end?: number }): void;
}

export interface RegionGestureDeps {
  /** The element the waveform is drawn in (its width is the whole file). */
  wrapper(): HTMLElement | null;
  /** The scrolling box around the wrapper. */
  scroller(): HTMLElement | null;
  duration(): number;
  region(): EditableRegion | null;
  /** A user change of the bounds (during and at the end of an edge drag). */
  onBounds(b: Bounds, final: boolean): void;
  /**
   * A drag across the waveform: the new region from the press to the pointer while the button is
   * held (`final` false, drawn only; it may have no length), then at the release (`final` true, the
   * region made), or null at a release where the drag began (nothing selected).
   */
  onSelect(b: Bounds | null, final: boolean): void;
  /** The pointer entered the region's body (or pressed it unentered): confirm the rendered file still exists. */
  onDragIntent(): void;
  /**
   * Region body dragged: the rendered file's path, or null when it is not ready. May wait for the
   * check the press began; the drag starts only if the button is still held then.
   */
  resolvePath(startMs: number, endMs: number): Promise<string | null>;
  onDragUnavailable(): void;
  startDrag(path: string): Promise<void>;
  frames?: { request(fn: (t: number) => void): number; cancel(h: number): void };
  now?: () => number;
}

const partOf = (el: EventTarget) => (el instanceof Element ? (el.getAttribute("part") ?? "") : "");
const DRAG_THRESHOLD_PX = 4;
/** A press that moves no further than this is a click, which seeks. */
export const SELECT_THRESHOLD_PX = 3;

/** Which piece of the region a press landed on, looking through the waveform's shadow root. */
export function pressTarget(path: EventTarget[]): "left" | "right" | "body" | null {
  for (const el of path) {
    const part = partOf(el);
    if (part.includes("region-handle-left")) return "left";
    if (part.includes("region-handle-right")) return "right";
    if (/(^|\s)region(\s|$)/.test(part)) return "body";
  }
  return null;
}

/** The time under a pointer x over the wrapper, held within the file. */
export function timeAt(clientX: number, wrapperRect: { left: number; width: number }, duration: number): number {
  if (wrapperRect.width <= 0) return 0;
  return Math.min(Math.max(((clientX - wrapperRect.left) / wrapperRect.width) * duration, 0), duration);
}

export function attachRegionGestures(deps: RegionGestureDeps): () => void {
  const frames = deps.frames ?? {
    request: (fn: (t: number) => void) => requestAnimationFrame(fn),
    cancel: (h: number) => cancelAnimationFrame(h),
  };
  const now = deps.now ?? (() => performance.now());

  let edge: {
    anchor: number;
    lastUser: Bounds;
    pointerX: number;
    lastMoveAt: number;
    lastFrameAt: number | null;
    frame: number | null;
  } | null = null;
  let body: { x: number; started: boolean } | null = null;
  // A press on the waveform outside the region: the time under it, kept as a time so that a view
  // scrolled during the drag does not move it, and the pointer's last x.
  let select: { pressX: number; pressTime: number; pointerX: number; started: boolean } | null = null;
  // The click that ends a body press or an edge drag must not seek. A press whose release
  // happens elsewhere (a drag out of the window, an edge let go outside it) has no such click,
  // and the flag must not wait for one: the next click would be eaten.
  let swallowClick = false;
  let presses = 0;

  // The region body the pointer rests over, so entering it announces the drag once.
  let entered: HTMLElement | null = null;

  /** Moves the edge to the pointer; only the user's own moves become the bounds a lost release restores. */
  function apply(final: boolean, byUser: boolean): void {
    const r = deps.region();
    const w = deps.wrapper();
    if (!edge || !r || !w) return;
    const t = timeAt(edge.pointerX, w.getBoundingClientRect(), deps.duration());
    const b = dragEdge(edge.anchor, t, deps.duration());
    r.setOptions({ start: b.start, end: b.end });
    if (byUser) edge.lastUser = { start: b.start, end: b.end };
    deps.onBounds({ start: b.start, end: b.end }, final);
  }

  /** The new region from the press to the pointer, whichever way the drag went. */
  function selection(): Bounds | null {
    const w = deps.wrapper();
    if (!select || !w) return null;
    const t = timeAt(select.pointerX, w.getBoundingClientRect(), deps.duration());
    const b = dragEdge(select.pressTime, t, deps.duration());
    return { start: b.start, end: b.end };
  }

  function endSelect(): void {
    if (!select) return;
    const { started } = select;
    const b = started ? selection() : null;
    select = null;
    if (started) deps.onSelect(b && b.end > b.start ? b : null, true);
  }

  function trackEntering(e: PointerEvent): void {
    const el = deps.region()?.element ?? null;
    const inside = el !== null && e.composedPath().includes(el);
    if (!inside) {
      entered = null;
      return;
    }
    if (entered === el) return;
    entered = el;
    deps.onDragIntent();
  }

  function tick(t: number): void {
    if (!edge) return;
    const box = deps.scroller();
    const frameMs = frameTime(edge.lastFrameAt, t);
    edge.lastFrameAt = t;
    if (box) {
      const rect = box.getBoundingClientRect();
      const delta = autoScrollDelta({
        pointerX: edge.pointerX,
        containerLeft: rect.left,
        containerRight: rect.right,
        lastMoveAt: edge.lastMoveAt,
        now: now(),
        frameMs,
      });
      if (delta !== 0) {
        const before = box.scrollLeft;
        box.scrollLeft = before + delta;
        // The wrapper moved under a resting pointer: the edge keeps up with it.
        if (box.scrollLeft !== before) apply(false, false);
      }
    }
    edge.frame = frames.request(tick);
  }

  function endEdge(final: boolean): void {
    if (!edge) return;
    delete document.body.dataset.sonvexEdgeDrag;
    if (edge.frame !== null) frames.cancel(edge.frame);
    // The region as it now stands: where the view's scrolling carried the edge, or the user's
    // bounds when a lost release put them back.
    const r = deps.region();
    const last = r ? { start: r.start, end: r.end } : edge.lastUser;
    if (final) deps.onBounds(last, true);
    edge = null;
  }

  const onDown = (e: PointerEvent) => {
    // A drag whose release never came here ends where it was last seen.
    endSelect();
    presses++;
    swallowClick = false;
    if (e.button !== 0) return;
    const path = e.composedPath();
    const target = pressTarget(path);
    const r = deps.region();
    if (!target || !r) {
      const w = deps.wrapper();
      if (!w || !path.includes(w)) return;
      // Nothing else is to start from this press: no text selection, no native drag.
      e.preventDefault();
      const pressTime = timeAt(e.clientX, w.getBoundingClientRect(), deps.duration());
      select = { pressX: e.clientX, pressTime, pointerX: e.clientX, started: false };
      return;
    }
    swallowClick = true;
    if (target === "body") {
      // The body never seeks or starts a new region; it is the drag handle of the rendered sound.
      e.stopPropagation();
      e.preventDefault();
      // A press without a pointer move over the body first (a touch, a window just focused).
      if (entered !== r.element) {
        entered = r.element;
        deps.onDragIntent();
      }
      body = { x: e.clientX, started: false };
      return;
    }
    edge = {
      anchor: target === "left" ? r.end : r.start,
      lastUser: { start: r.start, end: r.end },
      pointerX: e.clientX,
      lastMoveAt: now(),
      lastFrameAt: null,
      frame: null,
    };
    edge.frame = frames.request(tick);
    // The playhead stops following playback while an edge is held.
    document.body.dataset.sonvexEdgeDrag = "1";
  };

  const onMove = (e: PointerEvent) => {
    if (select) {
      if ((e.buttons & 1) === 0) {
        // Released outside the window: the region ends where the pointer was last seen held.
        endSelect();
        return;
      }
      select.pointerX = e.clientX;
      if (!select.started) {
        // A press that moves no further than the threshold stays a click.
        if (Math.abs(e.clientX - select.pressX) <= SELECT_THRESHOLD_PX) return;
        select.started = true;
        // The click this drag ends with is no seek.
        swallowClick = true;
      }
      const b = selection();
      if (b) deps.onSelect(b, false);
      return;
    }
    if (!body && !edge) trackEntering(e);
    if (body) {
      if (body.started || Math.abs(e.clientX - body.x) < DRAG_THRESHOLD_PX) return;
      body.started = true;
      const r = deps.region();
      if (!r) return;
      const { startMs, endMs } = regionMs(r);
      const press = presses;
      const gesture = body;
      void deps.resolvePath(startMs, endMs).then((path) => {
        // Let go (or pressed anew) while the path was being confirmed: that press was no drag.
        if (press !== presses || body !== gesture) return;
        if (!path) {
          deps.onDragUnavailable();
          return;
        }
        return deps.startDrag(path).then(
          () => {
            // The drop went elsewhere: the release and its click never come back to the page, and
            // the next press may reach it without its pointerdown.
            if (press !== presses) return;
            swallowClick = false;
            body = null;
          },
          () => {
            // A drag that could not start leaves the press to end here as usual.
          },
        );
      });
      return;
    }
    if (!edge) return;
    if ((e.buttons & 1) === 0) {
      // Released outside the window: back to the last bounds the user set. That release has no
      // click here.
      const r = deps.region();
      r?.setOptions(edge.lastUser);
      endEdge(true);
      swallowClick = false;
      return;
    }
    // The library's own edge move stops at the opposite edge; this one swaps sides.
    e.stopImmediatePropagation();
    edge.pointerX = e.clientX;
    edge.lastMoveAt = now();
    apply(false, true);
  };

  const onClick = (e: MouseEvent) => {
    if (!swallowClick) return;
    swallowClick = false;
    e.stopPropagation();
  };

  const onUp = (e: PointerEvent) => {
    if (select && e.type === "pointerup") select.pointerX = e.clientX;
    endSelect();
    body = null;
    // After a press (a drag out of the window above all) the next visit to the body asks again.
    entered = null;
    endEdge(true);
  };

  // A drag that leaves the document keeps going while the button is held.
  const onOut = (e: PointerEvent) => {
    const leaving = e.relatedTarget === null || e.relatedTarget === document.documentElement;
    if (leaving) entered = null;
    if (edge && leaving) e.stopImmediatePropagation();
  };

  document.addEventListener("pointerdown", onDown, true);
  document.addEventListener("pointermove", onMove, true);
  document.addEventListener("pointerup", onUp, true);
  document.addEventListener("pointercancel", onUp, true);
  document.addEventListener("pointerout", onOut, true);
  document.addEventListener("click", onClick, true);
  return () => {
    select = null;
    endEdge(false);
    document.removeEventListener("pointerdown", onDown, true);
    document.removeEventListener("pointermove", onMove, true);
    document.removeEventListener("pointerup", onUp, true);
    document.removeEventListener("pointercancel", onUp, true);
    document.removeEventListener("pointerout", onOut, true);
    document.removeEventListener("click", onClick, true);
  };
}
