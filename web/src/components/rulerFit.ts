// Keeps the time ruler's labels inside it: a label that would run past the
// right end goes left of its tick, hiding earlier labels it would cover.
// Works on the notches the timeline plugin draws (a zero-width tick with its
// text); nothing is recomputed while the ruler's signature is unchanged.

import { estimateLabelWidth, fitRulerLabels, LABEL_GAP_PX, rulerSignature } from "../lib/waveformRules";

const LABEL_CLASS = "sonvex-ruler-label";

function labelSpan(notch: HTMLElement): HTMLSpanElement | null {
  const existing = notch.querySelector<HTMLSpanElement>("." + LABEL_CLASS);
  if (existing) return existing;
  const text = (notch.textContent ?? "").trim();
  if (!text) return null;
  notch.textContent = "";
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
  const notches = Array.from(timeline.querySelectorAll<HTMLElement>('[part~="timeline-notch"]'))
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
  return signature;
}
