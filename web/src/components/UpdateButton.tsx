// The header's update button: the update phase at a glance. While
// downloading it shows the percentage in a progress ring; an orange dot marks
// an update that waits for the user.

import { buttonLabel, ringPercent } from "../lib/updateText";
import type { UpdateState } from "../services/updateController";
import { ArrowCircleUp } from "./icons";

export const RING_RADIUS = 13;
export const RING_CIRCUMFERENCE = 2 * Math.PI * RING_RADIUS;

export interface UpdateButtonProps {
  state: UpdateState;
  onClick: () => void;
}

export function UpdateButton({ state, onClick }: UpdateButtonProps) {
  const label = buttonLabel(state.phase);
  const marked = state.phase === "available" || state.phase === "ready";
  let face;
  if (state.phase === "downloading") {
    const p = ringPercent(state.downloadedBytes, state.totalBytes);
    face = (
      <svg className="sonvex-update-ring" width="28" height="28" viewBox="0 0 28 28" aria-hidden="true">
        <circle className="sonvex-update-ring-track" cx="14" cy="14" r={RING_RADIUS} />
        <circle
          className="sonvex-update-ring-fill"
          cx="14"
          cy="14"
          r={RING_RADIUS}
          strokeDasharray={RING_CIRCUMFERENCE}
          strokeDashoffset={RING_CIRCUMFERENCE * (1 - (p ?? 0) / 100)}
        />
        <text x="14" y="14" textAnchor="middle" dominantBaseline="central">
          {p === null ? "…" : p + "%"}
        </text>
      </svg>
    );
  } else {
    face = <ArrowCircleUp size={15} />;
  }
  return (
    <button type="button" className="sonvex-icon-button sonvex-update-button" aria-label={label} title={label} onClick={onClick}>
      {face}
      {marked && <span className="sonvex-update-dot" data-testid="update-dot" />}
    </button>
  );
}
