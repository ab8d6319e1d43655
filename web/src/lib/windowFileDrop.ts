// Files dropped on the window from the desktop: the host reports the paths and
// the drop point in physical pixels; an audio file dropped on the search bar's
// drop zone starts a search by that sound.

import type { FileDrop } from "../bridge/hostEvents";
import { isAudioDropFile } from "./searchBarRules";

export interface ZoneRect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** The drop point in page units: physical pixels over the device pixel ratio (1 when unusable). */
export function dropPointInPage(position: { x: number; y: number }, devicePixelRatio: number): { x: number; y: number } {
  const ratio = Number.isFinite(devicePixelRatio) && devicePixelRatio > 0 ? devicePixelRatio : 1;
  return { x: position.x / ratio, y: position.y / ratio };
}

const baseName = (path: string) => path.split(/[\\/]/).pop() ?? "";

/**
 * The path a drop searches by: the first audio file among the dropped paths,
 * when the point lies inside the drop zone (edges included); otherwise null.
 */
export function exampleDropPath(drop: FileDrop, zone: ZoneRect | null, devicePixelRatio: number): string | null {
  if (!zone) return null;
  const { x, y } = dropPointInPage(drop.position, devicePixelRatio);
  if (x < zone.left || x > zone.right || y < zone.top || y > zone.bottom) return null;
  return drop.paths.find((p) => isAudioDropFile({ name: baseName(p), type: "" })) ?? null;
}
