// What the page knows of a start-up fault the host published, and the texts
// of the screen that replaces every other one while it is known.

export interface StartupFault {
  kind: string;
  /** Empty when the host gave none. */
  detail: string;
}

/** A payload counts only with a non-empty text `kind`; a missing or non-text detail reads as "". */
export function acceptStartupFault(payload: unknown): StartupFault | null {
  if (typeof payload !== "object" || payload === null) return null;
  const { kind, detail } = payload as Record<string, unknown>;
  if (typeof kind !== "string" || kind === "") return null;
  return { kind, detail: typeof detail === "string" ? detail : "" };
}

export type StartupFaultAction = "restart_sonvex";

export interface StartupFaultCopy {
  summary: string;
  explanation: string;
  advice: string;
  button: string;
  action: StartupFaultAction;
}

/** The screen's texts for a fault kind; kinds the page does not know get the generic texts. */
export function startupFaultCopy(kind: string, appName: string): StartupFaultCopy {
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
