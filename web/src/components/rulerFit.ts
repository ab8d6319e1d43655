// Keeps the time ruler's labels inside it and readable: a label that would run
// past the right end goes left of its tick, hiding earlier labels it would
// cover, and no tick line is drawn through a label.
// Works on the notches the timeline plugin draws (a zero-width tick with its
// text); nothing is recomputed while the ruler's signature is unchanged.

import { estimateLabelWidth, fitRulerLabels, LABEL_GAP_PX, rulerSignature, ticksUnderLabels } from "../lib/waveformRules";

const LABEL_CLASS = "sonvex-ruler-label";

function labelSpan(notch: HTMLElement): HTMLSpanElement | null {
  const existing = notch.querySelector<HTMLSpanElement>("." + LABEL_CLASS);
  if (existing) return existing;
  const text = (notch.textContent ?? "").trim();
  if (!text) return null;
  notch.textContent = "";
  // The plugin indents label text by 3 px; the span's own offset replaces that.
  notch.style.textIndent = "0";
  const span = document.createElement("span");
  span.className = LABEL_CLASS;
  span.textContent = text;
  span.style.position = "relative";
  span.style.whiteSpace = "nowrap";
  notch.appendChild(span);
  return span;
}

/** Fits the labelled notches under `timeline`; answers the signature it fitted for. */
export function fitRuler(timeline: HTMLElement, width: number, lastSignature: string, fontPx?: number): string {
  const all = Array.from(timeline.querySelectorAll<HTMLElement>('[part~="timeline-notch"]'));
  const notches = all
    .map((notch) => ({ notch, span: labelSpan(notch) }))
    .filter((n): n is { notch: HTMLElement; span: HTMLSpanElement } => n.span !== null)
    .map((n) => ({ ...n, x: parseFloat(n.notch.style.left) || 0, text: n.span.textContent ?? "" }))
    .sort((a, b) => a.x - b.x);
  const signature = rulerSignature(
    width,
    notches.map((n) => n.x),
    notches.at(-1)?.text ?? "",
  );
  if (signature === lastSignature) return signature;
  const labels = notches.map((n) => ({
    x: n.x,
    width: n.span.getBoundingClientRect().width || estimateLabelWidth(n.text, fontPx),
  }));
  const placements = fitRulerLabels(labels, width);
  notches.forEach((n, i) => {
    const place = placements[i];
    n.notch.dataset.sonvexRulerFit = place;
    n.notch.dataset.sonvexRulerText = n.text;
    n.span.style.visibility = place === "unlabeled" ? "hidden" : "visible";
    n.span.style.left = place === "left" ? `${-(labels[i].width + LABEL_GAP_PX)}px` : `${LABEL_GAP_PX}px`;
  });
  // A short tick line drawn through a label's text makes it hard to read.
  const ticks = all.filter((notch) => !notch.querySelector("." + LABEL_CLASS));
  const covered = ticksUnderLabels(labels, placements, ticks.map((t) => parseFloat(t.style.left) || 0));
  ticks.forEach((tick, i) => (tick.style.visibility = covered[i] ? "hidden" : ""));
  return signature;
}

const STEPS = [0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1200, 3600];
export const MIN_TICK_GAP_PX = 10;
export const MIN_LABEL_GAP_PX = 70;
/** The ruler prints tenths at most, so labels closer than 0.1 s would repeat. */
export const MIN_LABEL_STEP = 0.1;

const multipleOf = (a: number, b: number) => Math.round(a * 100) % Math.round(b * 100) === 0;

/**
 * Tick and label spacing for a ruler drawn at `pxPerSecond`: ticks at least
 * 10 px apart, labels at least 70 px and 0.1 s apart on a multiple of the tick, so a
 * half-second file gets a readable ruler as well as an hour-long one.
 */
export function rulerIntervals(pxPerSecond: number): {
  timeInterval: number;
  primaryLabelInterval: number;
  secondaryLabelInterval: number;
} {
  const pps = pxPerSecond > 0 && Number.isFinite(pxPerSecond) ? pxPerSecond : 1;
  const tick = STEPS.find((s) => s * pps >= MIN_TICK_GAP_PX) ?? STEPS[STEPS.length - 1];
  const label =
    STEPS.find((s) => s >= Math.max(tick, MIN_LABEL_STEP) && s * pps >= MIN_LABEL_GAP_PX && multipleOf(s, tick)) ??
    STEPS[STEPS.length - 1];
  return { timeInterval: tick, primaryLabelInterval: label, secondaryLabelInterval: label };
}
