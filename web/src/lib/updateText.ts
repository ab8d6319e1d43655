// The update flow's texts and the release-notes reader. The notes come from
// the update feed, which is not signed: they are read into plain blocks and
// spans and shown as text, never handed to the page as markup.

import type { UpdatePhase } from "../services/updateController";

const GIB = 1024 ** 3;
const MIB = 1024 ** 2;

/** "1.25 GB" from a gibibyte up, else whole megabytes ("12 MB"). */
export function formatSize(bytes: number): string {
  if (bytes >= GIB) return (bytes / GIB).toFixed(2) + " GB";
  return Math.round(bytes / MIB) + " MB";
}

export function headline(appName: string, version: string | null, running: string): string {
  return appName + " " + "v" + (version ?? "") + " is available — you have " + "v" + running + ".";
}

/** Fill of the dialog's bar in percent; null for the pulsing bar of an unknown total. */
export function barPercent(downloaded: number, total: number | null): number | null {
  if (total === null || !(total > 0)) return null;
  return Math.min(100, (downloaded / total) * 100);
}

/** The header ring's whole percent, at most 99 until the install; null while no total is known. */
export function ringPercent(downloaded: number, total: number | null): number | null {
  if (total === null || !(total > 0)) return null;
  return Math.min(99, Math.floor((downloaded / total) * 100));
}

export function buttonLabel(phase: UpdatePhase): string {
  switch (phase) {
    case "available":
      return "Update available";
    case "downloading":
      return "Downloading update…";
    case "ready":
      return "Restart to install update";
    case "installing":
      return "Installing update…";
    default:
      return "Check for updates";
  }
}

export interface Span {
  text: string;
  bold?: boolean;
  code?: boolean;
}

export type NotesBlock =
  | { kind: "list"; items: Span[][] }
  | { kind: "heading"; level: 1 | 2 | 3; spans: Span[] }
  | { kind: "paragraph"; spans: Span[] };

/** "**bold**" and "`code`" spans (no asterisk or backquote inside); the rest is text. */
export function readSpans(text: string): Span[] {
  const spans: Span[] = [];
  const pattern = /\*\*([^*]+)\*\*|`([^`]+)`/g;
  let at = 0;
  for (let m = pattern.exec(text); m; m = pattern.exec(text)) {
    if (m.index > at) spans.push({ text: text.slice(at, m.index) });
    spans.push(m[1] !== undefined ? { text: m[1], bold: true } : { text: m[2], code: true });
    at = m.index + m[0].length;
  }
  if (at < text.length) spans.push({ text: text.slice(at) });
  return spans;
}

/** Lines of "-"/"*" bullets, "#" to "###" headings and paragraphs; empty lines end a list. */
export function readReleaseNotes(notes: string): NotesBlock[] {
  const trimmed = notes.trim();
  if (trimmed === "") return [];
  const blocks: NotesBlock[] = [];
  let list: Span[][] | null = null;
  for (const raw of trimmed.split(/\r?\n/)) {
    const line = raw.replace(/\s+$/, "");
    const bullet = /^ *[-*] +(.*)$/.exec(line);
    if (bullet) {
      if (!list) {
        list = [];
        blocks.push({ kind: "list", items: list });
      }
      list.push(readSpans(bullet[1]));
      continue;
    }
    list = null;
    if (line === "") continue;
    const heading = /^(#{1,3}) +(.*)$/.exec(line);
    if (heading) {
      blocks.push({ kind: "heading", level: heading[1].length as 1 | 2 | 3, spans: readSpans(heading[2]) });
    } else {
      blocks.push({ kind: "paragraph", spans: readSpans(line) });
    }
  }
  return blocks;
}
