// The line along the bottom edge of the header: indexing progress, or the
// most urgent status alert, or that everything is ready. An alert that has a
// detail opens it in a popover under the line; so does the repair item on the
// right.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { orderAlerts, type StatusAlert } from "../lib/appRootRules";
import { progressParts, type IndexingProgress } from "../lib/scopeHelpers";
import { percentOf } from "./LibrarySetupScreen";

export type StatusDetailAlert = StatusAlert<ReactNode>;

export interface StatusLineProps {
  isIngesting: boolean;
  isStopping?: boolean;
  progress: IndexingProgress | null;
  sidecarReady: boolean;
  modelReady: boolean;
  fileCount: number;
  alerts: StatusDetailAlert[];
  /** An index repair in progress, shown on the right with its own detail. */
  repair?: StatusDetailAlert | null;
  /** The keyword update's ending line while it is fresh. */
  ending?: { line: string; tone: string } | null;
  onStop?: () => void;
}

/** The top alert's tooltip: its summary, how many others wait behind it, and that it opens. */
export function alertButtonTitle(summary: string, others: number): string {
  return others > 0 ? `${summary} (and ${others} more) - click for details` : `${summary} - click for details`;
}

/** The "+N" badge's tooltip. */
export function extraCountTitle(others: number): string {
  return `${others} more status ${others > 1 ? "messages" : "message"}`;
}

type Side = "left" | "right";

export function StatusLine(p: StatusLineProps) {
  const [open, setOpen] = useState<Side | null>(null);
  const rootRef = useRef<HTMLDivElement>(null);

  const list: StatusDetailAlert[] = [...p.alerts];
  if (p.sidecarReady && !p.modelReady) {
    list.push({
      id: "clap-warmup",
      summary:
        "Loading AI model. Sonic and hybrid search will be ready when initial load is finished. Keyword search works now.",
      priority: 50,
    });
  }
  const ordered = orderAlerts(list);
  const top = ordered[0] ?? null;
  const others = ordered.length - 1;

  const details: { id: string; node: ReactNode }[] =
    open === "left"
      ? ordered.filter((a) => a.detail != null).map((a) => ({ id: a.id, node: a.detail }))
      : open === "right" && p.repair?.detail != null
        ? [{ id: p.repair.id, node: p.repair.detail }]
        : [];
  const showing = open !== null && details.length > 0;

  // A popover with nothing left to list (its alerts resolved or were dismissed) closes.
  useEffect(() => {
    if (open !== null && details.length === 0) setOpen(null);
  }, [open, details.length]);

  useEffect(() => {
    if (!showing) return;
    // Capture phase, so the page's own shortcuts never see this Escape.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      setOpen(null);
    };
    const onPress = (e: PointerEvent | MouseEvent) => {
      const t = e.target as Node | null;
      if (t && rootRef.current?.contains(t)) return;
      setOpen(null);
    };
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("pointerdown", onPress, true);
    document.addEventListener("mousedown", onPress, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("pointerdown", onPress, true);
      document.removeEventListener("mousedown", onPress, true);
    };
  }, [showing]);

  const toggle = (side: Side) => setOpen((o) => (o === side ? null : side));
  const extra =
    others > 0 ? (
      <span className="sonvex-status-extra font-mono" title={extraCountTitle(others)}>
        +{others}
      </span>
    ) : null;

  const parts = p.progress ? progressParts(p.progress) : null;
  const percent = percentOf(p.progress);
  return (
    <div className="sonvex-status-wrap" ref={rootRef}>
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
        {top &&
          (top.detail != null ? (
            <button
              type="button"
              className={"sonvex-status-alert is-button" + (top.priority < 50 ? " is-orange" : "")}
              data-alert-id={top.id}
              title={alertButtonTitle(top.summary, others)}
              aria-expanded={open === "left"}
              onClick={() => toggle("left")}
            >
              <span className={"sonvex-pulse-dot" + (top.priority < 50 ? "" : " is-blue")} />
              {top.summary}
              {extra}
            </button>
          ) : (
            <span className={"sonvex-status-alert" + (top.priority < 50 ? " is-orange" : "")} data-alert-id={top.id}>
              <span className={"sonvex-pulse-dot" + (top.priority < 50 ? "" : " is-blue")} />
              {top.summary}
              {extra}
            </span>
          ))}
        {p.repair && (
          <button
            type="button"
            className="sonvex-status-alert sonvex-status-repair is-button"
            data-alert-id={p.repair.id}
            title={p.repair.summary}
            aria-expanded={open === "right"}
            onClick={() => toggle("right")}
          >
            <span className="sonvex-pulse-dot is-blue" />
            {p.repair.summary}
          </button>
        )}
      </div>
      {showing && (
        <div className={"sonvex-status-detail is-" + open} role="dialog" aria-label="Status detail">
          {details.map((d) => (
            <div key={d.id} data-detail-id={d.id}>
              {d.node}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
