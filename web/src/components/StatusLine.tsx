// The line along the bottom edge of the header: indexing progress, or the
// most urgent status alert, or that everything is ready.

import { orderAlerts, type StatusAlert } from "../lib/appRootRules";
import { progressParts, type IndexingProgress } from "../lib/scopeHelpers";
import { percentOf } from "./LibrarySetupScreen";

export interface StatusLineProps {
  isIngesting: boolean;
  isStopping?: boolean;
  progress: IndexingProgress | null;
  sidecarReady: boolean;
  modelReady: boolean;
  fileCount: number;
  alerts: StatusAlert[];
  /** The keyword update's ending line while it is fresh. */
  ending?: { line: string; tone: string } | null;
  onStop?: () => void;
}

export function StatusLine(p: StatusLineProps) {
  const list = [...p.alerts];
  if (p.sidecarReady && !p.modelReady) {
    list.push({ id: "clap-warmup", summary: "Sound-matching model is loading", priority: 50 });
  }
  const top = orderAlerts(list)[0] ?? null;
  const parts = p.progress ? progressParts(p.progress) : null;
  const percent = percentOf(p.progress);
  return (
    <div className="sonvex-status-line" role="status" aria-label="Library status">
      {p.isIngesting ? (
        <span className="sonvex-status-ingest">
          <span className="sonvex-pulse-dot is-blue" />
          <span>{p.isStopping ? "Stopping…" : (parts?.label ?? "Indexing…")}</span>
          {parts?.filename && <span className="sonvex-status-file font-mono">{parts.filename}</span>}
          {parts?.counters && <span className="font-mono text-sonvex-muted">{parts.counters}</span>}
          {percent !== null && (
            <span className="sonvex-status-bar" aria-hidden="true">
              <span style={{ width: `${percent}%` }} />
            </span>
          )}
          {p.onStop && !p.isStopping && (
            <button type="button" className="sonvex-text-button" onClick={p.onStop}>
              Stop
            </button>
          )}
        </span>
      ) : (
        <span className="text-sonvex-muted font-mono">{p.fileCount.toLocaleString()} files indexed</span>
      )}
      {p.ending && (
        <span className={"sonvex-status-ending" + (p.ending.tone === "done" ? "" : " is-orange")}>{p.ending.line}</span>
      )}
      {top && (
        <span className={"sonvex-status-alert" + (top.priority < 50 ? " is-orange" : "")} data-alert-id={top.id}>
          <span className={"sonvex-pulse-dot" + (top.priority < 50 ? "" : " is-blue")} />
          {top.summary}
        </span>
      )}
    </div>
  );
}
