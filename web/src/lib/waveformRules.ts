// The waveform view's arithmetic: zoom stages, wheel and pinch steps, where a
// zoom centres, the level of detail shown, the ruler's label placement, the
// hover label and keeping the playhead in view. No drawing library in here.

import type { AnalysisSnapshot, DetailVerdict, WaveformRecord } from "./analysisSnapshot";

export const ZOOM_FACTOR = 1.2;
export const MAX_PX_PER_SECOND = 2000;
export const MAX_ZOOM_STAGE = 40;
export const ZOOM_THROTTLE_CAP_MS = 800;
export const REDRAW_INTERVAL_MS = 150;
export const WHEEL_STEP_DELTA = 12;
export const WHEEL_STEP_INTERVAL_MS = 60;
export const PINCH_STEP_FACTOR = 1.09;
export const COARSE_RETRY_DELAYS_MS = [200, 400] as const;
/** Longest wait of the coarse peaks for a view's engine load to start playing (sound first). */
export const PEAKS_WAIT_FOR_SOUND_MS = 500;
export const LABEL_GAP_PX = 3;
export const RULER_FONT_PX = 9;

export interface ZoomState {
  stage: number;
  multiplier: number;
  canZoomIn: boolean;
  canZoomOut: boolean;
}

export const FIT_ZOOM: Readonly<ZoomState> = Object.freeze({ stage: 0, multiplier: 1, canZoomIn: true, canZoomOut: false });

/** Pixels per second at stage 0: the whole file fills the container. */
export function baseScale(containerWidth: number, duration: number): number {
  return containerWidth > 0 && duration > 0 ? containerWidth / duration : 0;
}

/** The highest stage before one second would span more than 2000 px. */
export function maxZoomStage(containerWidth: number, duration: number): number {
  const base = baseScale(containerWidth, duration);
  if (!(base > 0) || !Number.isFinite(base)) return 0;
  const stage = Math.floor(Math.log(MAX_PX_PER_SECOND / base) / Math.log(ZOOM_FACTOR));
  return Math.min(Math.max(stage, 0), MAX_ZOOM_STAGE);
}

export function zoomState(requested: number, maxStage: number): ZoomState {
  const stage = Math.min(Math.max(Math.round(requested), 0), maxStage);
  return {
    stage,
    multiplier: ZOOM_FACTOR ** stage,
    canZoomIn: stage < maxStage,
    canZoomOut: stage > 0,
  };
}

export function pixelsPerSecond(base: number, stage: number): number {
  return base * ZOOM_FACTOR ** stage;
}

/** How long after the last zoom application ended the next one may run. */
export function zoomThrottleMs(lastApplicationMs: number): number {
  return Math.min(ZOOM_THROTTLE_CAP_MS, 3 * Math.max(0, lastApplicationMs));
}

/**
 * The time a new zoom stage centres on: the middle of the current view when
 * the user scrolled a zoomed view, else the middle of the region, else the
 * playhead. Stage 0 shows the whole file and needs no centre.
 */
export function zoomCentre(opts: {
  previousStage: number;
  userScrolled: boolean;
  viewMiddle: number;
  region: { start: number; end: number } | null;
  currentTime: number;
}): number {
  if (opts.userScrolled && opts.previousStage > 0) return opts.viewMiddle;
  if (opts.region) return (opts.region.start + opts.region.end) / 2;
  return opts.currentTime;
}

/** Ctrl/Cmd + wheel: one stage per 12 units of summed delta, one step per 60 ms at most. +1 zooms in. */
export function createWheelZoom() {
  let sum = 0;
  let lastStep = -Infinity;
  return (deltaY: number, now: number): -1 | 0 | 1 => {
    sum += deltaY;
    if (now - lastStep < WHEEL_STEP_INTERVAL_MS) return 0;
    if (sum <= -WHEEL_STEP_DELTA) {
      sum = 0;
      lastStep = now;
      return 1;
    }
    if (sum >= WHEEL_STEP_DELTA) {
      sum = 0;
      lastStep = now;
      return -1;
    }
    return 0;
  };
}

/** Pinch: a step whenever the scale grew or shrank by 1.09 since the last step. +1 zooms in. */
export function createPinchZoom() {
  let last = 1;
  return {
    begin(scale = 1): void {
      last = scale;
    },
    update(scale: number): -1 | 0 | 1 {
      if (!(scale > 0)) return 0;
      if (scale / last >= PINCH_STEP_FACTOR) {
        last = scale;
        return 1;
      }
      if (last / scale >= PINCH_STEP_FACTOR) {
        last = scale;
        return -1;
      }
      return 0;
    },
  };
}

// ---------------------------------------------------------------------------
// Detail

export type DetailKind = "complete" | "partial" | "seed" | "unavailable";

export interface Detail {
  kind: DetailKind;
  covered: number;
  reason?: string;
}

const coveredOf = (s: Pick<AnalysisSnapshot, "frames" | "coveredFrames"> | null) =>
  s && s.frames > 0 ? s.coveredFrames / s.frames : 0;

/** The level of detail the drawing has, first matching rule wins. */
export function detailOf(opts: {
  drawn: WaveformRecord | null;
  verdict: DetailVerdict;
  snapshot: AnalysisSnapshot | null;
  engineReason: string | null;
}): Detail | null {
  const { drawn, verdict, snapshot, engineReason } = opts;
  if (drawn && drawn.source === "native" && drawn.trueMinMax) return { kind: "complete", covered: 1 };
  if (verdict) return { kind: "unavailable", covered: coveredOf(snapshot), reason: verdict.reason };
  if (snapshot && snapshot.failed !== null && !snapshot.complete) {
    return { kind: "unavailable", covered: coveredOf(snapshot), reason: "the analysis failed: " + snapshot.failed };
  }
  if (engineReason) return { kind: "unavailable", covered: 0, reason: engineReason };
  if (snapshot) return { kind: "partial", covered: coveredOf(snapshot) };
  if (drawn) return { kind: "seed", covered: 0 };
  return null;
}

/** Whether the panel hears of a new detail: another kind or reason, or coverage moved by 0.005. */
export function detailChanged(prev: Detail | null, next: Detail | null): boolean {
  if (prev === null || next === null) return prev !== next;
  return prev.kind !== next.kind || prev.reason !== next.reason || Math.abs(prev.covered - next.covered) >= 0.005;
}

/** The engine-unavailable reasons the view shows. */
export const ENGINE_REFUSED_REASON = "the audio engine could not open this file, so only the coarse peaks are available";
export const ENGINE_STOPPED_REASON = "the audio engine stopped on this file, so only the coarse peaks are available";

// ---------------------------------------------------------------------------
// Ruler

export type RulerPlacement = "left" | "right" | "unlabeled";

export interface RulerLabel {
  /** Tick position in timeline pixels. */
  x: number;
  /** Label width in pixels (estimated: characters × font size, then measured). */
  width: number;
}

export const estimateLabelWidth = (text: string, fontPx = RULER_FONT_PX) => text.length * fontPx;

/**
 * Labels start 3 px right of their tick; one that would run past the right
 * edge goes left of its tick (ending 3 px before it) when it fits there, and
 * hides the earlier labels it would cover.
 */
export function fitRulerLabels(labels: readonly RulerLabel[], timelineWidth: number): RulerPlacement[] {
  const out: RulerPlacement[] = labels.map(() => "right");
  const spans = labels.map((l) => labelSpan(l, "right")!);
  labels.forEach((label, i) => {
    if (label.x + LABEL_GAP_PX + label.width <= timelineWidth) return;
    if (label.x - LABEL_GAP_PX - label.width < 0) return;
    out[i] = "left";
    spans[i] = labelSpan(label, "left")!;
    for (let j = 0; j < i; j++) {
      if (out[j] === "unlabeled") continue;
      if (spans[j][0] < spans[i][1] && spans[j][1] > spans[i][0]) out[j] = "unlabeled";
    }
  });
  return out;
}

/** The stretch of the ruler a placed label covers; none when it is not shown. */
export function labelSpan(label: RulerLabel, place: RulerPlacement): [number, number] | null {
  if (place === "unlabeled") return null;
  return place === "left"
    ? [label.x - LABEL_GAP_PX - label.width, label.x - LABEL_GAP_PX]
    : [label.x + LABEL_GAP_PX, label.x + LABEL_GAP_PX + label.width];
}

/** The unlabelled ticks that would draw their line through a shown label (1 px of air each side). */
export function ticksUnderLabels(
  labels: readonly RulerLabel[],
  placements: readonly RulerPlacement[],
  tickXs: readonly number[],
): boolean[] {
  const spans = labels.map((l, i) => labelSpan(l, placements[i])).filter((s): s is [number, number] => s !== null);
  return tickXs.map((x) => spans.some(([a, b]) => x >= a - 1 && x <= b + 1));
}

/** Nothing is refitted while this stays the same. */
export function rulerSignature(width: number, ticks: readonly number[], lastText: string): string {
  return [width, ticks.length, ticks[0] ?? "", ticks[ticks.length - 1] ?? "", lastText].join("|");
}

/** The hover label sits right of the line unless it would pass the visible right edge. */
export function hoverLabelOnLeft(lineX: number, labelWidth: number, visibleRight: number): boolean {
  return lineX + labelWidth > visibleRight;
}

/**
 * The scroll position that brings `time` back into view (centred), or null
 * when it is visible or the waveform fits its container.
 */
export function scrollToKeepInView(opts: {
  time: number;
  pxPerSecond: number;
  scrollLeft: number;
  viewWidth: number;
  totalWidth: number;
}): number | null {
  const { time, pxPerSecond, scrollLeft, viewWidth, totalWidth } = opts;
  if (totalWidth <= viewWidth) return null;
  const x = time * pxPerSecond;
  if (x >= scrollLeft && x <= scrollLeft + viewWidth) return null;
  return Math.min(Math.max(x - viewWidth / 2, 0), totalWidth - viewWidth);
}

/** Lanes of the drawing: one of 48 px, or one of 24 px per channel for two or more. */
export function laneLayout(channels: number): { lanes: number; laneHeight: number } {
  return channels >= 2 ? { lanes: channels, laneHeight: 24 } : { lanes: 1, laneHeight: 48 };
}
