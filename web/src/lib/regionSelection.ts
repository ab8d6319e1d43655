// Rules of selecting one region on the waveform: which edge moves while the
// user drags, how an edge held beyond a zoomed view scrolls it, and what a
// new, updated or restored region sets off.

export const REGION_COLOUR = "rgba(212, 113, 58, 0.25)";
export const TRACKING_MARGIN_PX = 8;
export const AUTOSCROLL_CAP_PX = 150;
export const AUTOSCROLL_UNIT_MS = 50;
export const AUTOSCROLL_IDLE_MS = 2000;
export const FIRST_FRAME_MS = 16;
export const MAX_FRAME_MS = 100;

export interface Bounds {
  start: number;
  end: number;
}

export type MovingEdge = "start" | "end";

/**
 * The region while one edge is dragged: the anchor (the edge that stays put)
 * and the pointer's time. Right of the anchor the end moves, left of it the
 * start; crossing the anchor swaps the moving edge, which jumps to the
 * pointer. The result never has end < start and stays within the file.
 */
export function dragEdge(anchor: number, pointerTime: number, duration: number): Bounds & { moving: MovingEdge } {
  const t = Math.min(Math.max(pointerTime, 0), Math.max(duration, 0));
  return t >= anchor ? { start: anchor, end: t, moving: "end" } : { start: t, end: anchor, moving: "start" };
}

/**
 * Whether the moving edge follows the pointer's absolute position: it sits
 * on the file's start or end and the pointer has left the waveform on that
 * side, so accumulated movement would drift.
 */
export function edgePinnedToBoundary(opts: {
  edgeTime: number;
  duration: number;
  pointerX: number;
  waveformLeft: number;
  waveformRight: number;
}): boolean {
  const { edgeTime, duration, pointerX, waveformLeft, waveformRight } = opts;
  return (edgeTime <= 0 && pointerX < waveformLeft) || (edgeTime >= duration && pointerX > waveformRight);
}

/** Frame time of the scrolling loop: 16 ms for the first frame, at most 100 ms. */
export function frameTime(previousFrameAt: number | null, now: number): number {
  if (previousFrameAt === null) return FIRST_FRAME_MS;
  return Math.min(Math.max(now - previousFrameAt, 0), MAX_FRAME_MS);
}

/**
 * Pixels the container scrolls this frame while an edge is dragged: the
 * pointer's distance beyond the container's side, capped at 150 px, scaled by
 * frame time / 50; nothing once the pointer rested for 2000 ms.
 */
export function autoScrollDelta(opts: {
  pointerX: number;
  containerLeft: number;
  containerRight: number;
  lastMoveAt: number;
  now: number;
  frameMs: number;
}): number {
  const { pointerX, containerLeft, containerRight, lastMoveAt, now, frameMs } = opts;
  if (now - lastMoveAt > AUTOSCROLL_IDLE_MS) return 0;
  let beyond = 0;
  if (pointerX < containerLeft) beyond = pointerX - containerLeft;
  else if (pointerX > containerRight) beyond = pointerX - containerRight;
  if (beyond === 0) return 0;
  return Math.sign(beyond) * Math.min(AUTOSCROLL_CAP_PX, Math.abs(beyond)) * (frameMs / AUTOSCROLL_UNIT_MS);
}

/** Pointer tracking starts with a press within 8 px of the scroll container. */
export function nearContainer(
  x: number,
  y: number,
  rect: { left: number; top: number; right: number; bottom: number },
): boolean {
  const m = TRACKING_MARGIN_PX;
  return x >= rect.left - m && x <= rect.right + m && y >= rect.top - m && y <= rect.bottom + m;
}

export interface RegionCreatedActions {
  notifyCreated: boolean;
  releaseEngineHold: boolean;
  auditionFromStart: boolean;
}

/** A created region auditions (or releases a held engine); a restored one only draws. */
export function onRegionCreated(restored: boolean, engineHeld: boolean): RegionCreatedActions {
  if (restored) return { notifyCreated: false, releaseEngineHold: false, auditionFromStart: false };
  return { notifyCreated: true, releaseEngineHold: engineHeld, auditionFromStart: !engineHeld };
}

/** An initial region is restored only when it has a positive length. */
export function restorableRegion(initial: Bounds | null | undefined): Bounds | null {
  if (!initial || !(initial.end > initial.start)) return null;
  return { start: initial.start, end: initial.end };
}

/** The region's bounds in whole milliseconds, as the rendered file is keyed. */
export function regionMs(region: Bounds): { startMs: number; endMs: number } {
  return { startMs: Math.round(region.start * 1000), endMs: Math.round(region.end * 1000) };
}

export type AuditionTarget = "cursor" | "forget-intents" | "audition";

/** What auditioning a position does with the playback handle the view has. */
export function auditionTarget(handle: { isLive(): boolean } | null): AuditionTarget {
  if (!handle) return "cursor";
  return handle.isLive() ? "audition" : "forget-intents";
}
