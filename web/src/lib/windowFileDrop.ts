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

function fileUriPath(uri: string): string | null {
  if (!uri.startsWith("file://")) return null;
  const rest = uri.slice("file://".length);
  const slash = rest.indexOf("/");
  if (slash < 0) return null;
  try {
    return decodeURIComponent(rest.slice(slash));
  } catch {
    // A malformed escape names no file we could have dragged.
    return null;
  }
}

/**
 * Local file paths a drop on the page carries: its text/uri-list, or, where
 * the web view hands a drag from outside the page over as markup only, the
 * file links in that markup.
 */
export function droppedFilePaths(uriList: string, html = ""): string[] {
  const fromList = uriList
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== "" && !l.startsWith("#"));
  const uris = fromList.length > 0 ? fromList : (html.replace(/&amp;/g, "&").match(/file:\/\/[^\s"'<>]+/g) ?? []);
  const out: string[] = [];
  for (const uri of uris) {
    const path = fileUriPath(uri);
    if (path !== null && !out.includes(path)) out.push(path);
  }
  return out;
}

/**
 * Whether a dropped file lies in one of the library folders. The search
 * service knows those by path (and leaves the example itself out of what it
 * finds); any other file it can only hear, so it is sent as an upload.
 */
export function insideLibrary(path: string, roots: readonly string[]): boolean {
  return roots.some((root) => root !== "" && path.startsWith(root.endsWith("/") ? root : root + "/"));
}

export interface CollectionTarget {
  id: number;
  rect: ZoneRect;
}

export type DropRoute = { kind: "collection"; id: number } | { kind: "search"; path: string } | null;

/**
 * Where a drop on the window goes: the first collection row under the point
 * (edges included) takes it; otherwise an audio file over the drop zone
 * becomes the example to search by; anything else does nothing.
 */
export function routeWindowDrop(
  drop: FileDrop,
  collections: CollectionTarget[],
  zone: ZoneRect | null,
  devicePixelRatio: number,
): DropRoute {
  const { x, y } = dropPointInPage(drop.position, devicePixelRatio);
  const hit = collections.find((c) => x >= c.rect.left && x <= c.rect.right && y >= c.rect.top && y <= c.rect.bottom);
  if (hit) return { kind: "collection", id: hit.id };
  const path = exampleDropPath(drop, zone, devicePixelRatio);
  return path ? { kind: "search", path } : null;
}
