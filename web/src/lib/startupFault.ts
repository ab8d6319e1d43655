// What the page knows of a start-up fault the host published, and the texts
// of the screen that replaces every other one while it is known.

import { asSentence } from "./sentence";

export interface StartupFault {
  kind: string;
  /** Empty when the host gave none. */
  detail: string;
  /** The data folder the search engine could not use, when that is the fault (the detail is scrubbed of it). */
  dataFolder?: string;
  /**
   * The search engine's own reason for refusing to start, the line it wrote before it ended, as it
   * wrote it: the detail may be scrubbed of its paths, or of everything when the host could not
   * scrub it.
   */
  reason?: string;
}

/** What the host gives when it could not scrub a text: nothing of it can be shown. */
export const REDACTED_TEXT = "<unredacted-text-omitted>";

/** A payload counts only with a non-empty text `kind`; a missing or non-text detail reads as "". */
export function acceptStartupFault(payload: unknown): StartupFault | null {
  if (typeof payload !== "object" || payload === null) return null;
  const { kind, detail, data_folder, reason } = payload as Record<string, unknown>;
  if (typeof kind !== "string" || kind === "") return null;
  const fault: StartupFault = { kind, detail: typeof detail === "string" ? detail : "" };
  if (typeof data_folder === "string" && data_folder !== "") fault.dataFolder = data_folder;
  // A reason redaction emptied says nothing.
  if (typeof reason === "string" && reason.trim() !== "" && !reason.includes(REDACTED_TEXT)) fault.reason = reason.trim();
  return fault;
}

/** What the search engine said before it stopped: "data folder unusable: <folder>: <problem>". */
const DATA_FOLDER_UNUSABLE = "data folder unusable: ";

/** The problem when another search engine holds the folder: "it is in use by another search service (process 4242, ...)". */
const DATA_FOLDER_IN_USE = "it is in use by another search service";

/**
 * The problem with the data folder the text reports ("" when it names none), or null for another
 * fault. Given the folder, a text that names it as it is is split after it, so a folder whose name
 * holds ": " is not cut short.
 */
export function dataFolderProblem(text: string, dataFolder = ""): string | null {
  const at = text.indexOf(DATA_FOLDER_UNUSABLE);
  if (at < 0) return null;
  const rest = text.slice(at + DATA_FOLDER_UNUSABLE.length);
  if (dataFolder !== "" && rest.startsWith(`${dataFolder}: `)) return rest.slice(dataFolder.length + 2).trim();
  const sep = rest.indexOf(": ");
  return sep < 0 ? "" : rest.slice(sep + 2).trim();
}

/** A problem that is a full disk, in the search engine's words or the system's. */
const DISK_FULL = /\bdisk holding it is full\b|\bNo space left on device\b/i;

/**
 * The detail line the screen shows: the engine's own reason when it gave one (the detail around it
 * adds only how the host saw it end), else the detail, unless redaction could not keep it.
 */
export function startupFaultDetailLine(fault: StartupFault): string {
  if (fault.reason) return fault.reason;
  return fault.detail.includes(REDACTED_TEXT) ? "" : fault.detail;
}

export type StartupFaultAction = "restart_sonvex";

export interface StartupFaultCopy {
  summary: string;
  explanation: string;
  advice: string;
  button: string;
  action: StartupFaultAction;
}

/**
 * The screen's texts for a fault; kinds the page does not know get the generic texts. A search
 * engine that stopped over its data folder gets texts about that folder, and one that gave another
 * reason has that reason said: reinstalling would change neither. The engine's own reason is read
 * before the detail, which may have lost it to scrubbing.
 */
export function startupFaultCopy(
  kind: string,
  appName: string,
  detail = "",
  dataFolder = "",
  reason = "",
): StartupFaultCopy {
  const said = kind === "sidecar_start_failed" ? reason.trim() : "";
  const problem =
    kind === "sidecar_start_failed" ? dataFolderProblem(said !== "" ? said : detail, dataFolder) : null;
  if (problem !== null) {
    const folder = dataFolder !== "" ? `the folder ${dataFolder}` : "its data folder";
    if (DISK_FULL.test(problem)) {
      // Nothing is wrong with the folder or the program: the engine needs room to open its index.
      return {
        summary: "The disk holding Sonvex's data folder is full",
        explanation:
          `Sonvex keeps its index, favourites and settings in ${folder}, but the disk holding it is full, ` +
          "so its search engine cannot start.",
        advice: "Free some space on that disk, then restart Sonvex. Reinstalling does not change this.",
        button: "Restart Sonvex",
        action: "restart_sonvex",
      };
    }
    if (problem.startsWith(DATA_FOLDER_IN_USE)) {
      // Nothing is wrong with the folder: another copy of the engine (another Sonvex, or one left
      // running) has it, and one folder serves one engine at a time.
      return {
        summary: "Sonvex's data folder is in use",
        explanation:
          `Sonvex keeps its index, favourites and settings in ${folder}, but ${problem}. ` +
          "Only one search engine can use the folder at a time, or each would undo the other's settings.",
        advice:
          "Close the other Sonvex window, or end the process named here, and give it a moment to let go of the " +
          "folder; then restart Sonvex. Reinstalling does not change this.",
        button: "Restart Sonvex",
        action: "restart_sonvex",
      };
    }
    return {
      summary: "Sonvex cannot use its data folder",
      explanation:
        `Sonvex keeps its index, favourites and settings in ${folder}, ` +
        (problem !== "" ? `but ${problem}.` : "but cannot use it."),
      advice:
        "Make it a folder your user can write to, holding files your user can read, and move away anything " +
        "in the place of the folder or of a file in it; then restart Sonvex. Reinstalling does not change this folder.",
      button: "Restart Sonvex",
      action: "restart_sonvex",
    };
  }
  if (said !== "") {
    // The engine refused to start and said why (a settings file or index of a newer version, ...):
    // its own words say what to do.
    return {
      summary: "Sonvex's search engine did not start",
      explanation: `It stopped before it was ready and said why: ${asSentence(said)}`,
      advice: "Mend what it names, then restart Sonvex. Reinstalling does not change it.",
      button: "Restart Sonvex",
      action: "restart_sonvex",
    };
  }
  if (kind === "resources_missing") {
    return {
      summary: "Sonvex cannot find its own program files",
      explanation:
        "Sonvex could not locate the files it installs alongside itself, so it cannot start its search engine.",
      advice: `Restart Sonvex. If this keeps happening, reinstall ${appName} - the installed copy is damaged.`,
      button: "Restart Sonvex",
      action: "restart_sonvex",
    };
  }
  if (kind === "sidecar_start_failed") {
    return {
      summary: "Sonvex's search engine did not start",
      explanation:
        "Sonvex found its search engine but could not run it, so searching, browsing and playback are unavailable.",
      advice: `Restart Sonvex. If it still will not start, reinstall ${appName}.`,
      button: "Restart Sonvex",
      action: "restart_sonvex",
    };
  }
  return {
    summary: "Sonvex could not finish starting",
    explanation: "Something Sonvex needs at startup did not load.",
    advice: `Restart Sonvex. If it still will not start, reinstall ${appName}.`,
    button: "Restart Sonvex",
    action: "restart_sonvex",
  };
}

/** The kind as the "startup_fault.rendered" record names it. */
export function renderedFaultKind(kind: string): "resources_missing" | "sidecar_start_failed" | "unknown" {
  return kind === "resources_missing" || kind === "sidecar_start_failed" ? kind : "unknown";
}
