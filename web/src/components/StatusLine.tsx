// The line along the bottom edge of the header. Left: the most urgent status
// alert; an alert that has a detail opens it in a popover under the line.
// Right: an index repair (with its own popover), else a library removal, else
// the indexing chip with its progress or its short feedback once a run ends;
// while some files could not be read, that count stands in for "All files up
// to date" and opens their list in the right popover.

import { useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import {
  createUpToDateWatch,
  feedbackToneClass,
  ingestChipText,
  statusRightEnd,
  unlistedText,
  unreadableText,
  UP_TO_DATE_MS,
  type StatusAlert,
  type UnreadableFiles,
} from "../lib/appRootRules";
import { HEAL_CANCEL_TITLE, healProgress, type HealSnapshot } from "../lib/healStatus";
import { progressParts, type IndexingProgress } from "../lib/scopeHelpers";
import { HEAL_PROGRESS_ID, statusLineAlerts } from "../lib/statusAlerts";
import { triggerTitle } from "../lib/tooltips";
import { removalNoticeText, type RemovalNoticeValue } from "../services/libraryService";
import { percentOf } from "./LibrarySetupScreen";

export type StatusDetailAlert = StatusAlert<ReactNode>;

export interface StatusLineProps {
  isIngesting: boolean;
  isStopping?: boolean;
  progress: IndexingProgress | null;
  sidecarReady: boolean;
  modelReady: boolean;
  alerts: StatusDetailAlert[];
  /** An index repair in progress, shown on the right with its own detail. */
  repair?: StatusDetailAlert | null;
  /** A library being taken out of the index, or just taken out. */
  removal?: RemovalNoticeValue | null;
  /** The files indexing could not read (none when absent). */
  unreadable?: UnreadableFiles | null;
  /** The keyword update's ending line while it is fresh. */
  keywordEnding?: { line: string; tone: string } | null;
  /** The models heal; while it runs its progress takes the left end. */
  heal?: HealSnapshot | null;
  onCancelHeal?: () => void;
  /** Makes the indexing chip a button (the library options). */
  onIngestClick?: () => void;
  /** The indexing chip's element: the library panel it opens counts presses on it as its own. */
  chipRef?: RefObject<HTMLSpanElement>;
}

/** The top alert's tooltip: its summary, how many others wait behind it, and that it opens. */
export function alertButtonTitle(summary: string, others: number): string {
  return others > 0 ? `${summary} (and ${others} more) - click for details` : `${summary} - click for details`;
}

/** The "+N" badge's tooltip. */
export function extraCountTitle(others: number): string {
  return `${others} more status ${others > 1 ? "messages" : "message"}`;
}

/** The open popover: the left end's, or the right end item's by its id (another item there does not inherit it). */
const LEFT = "left";

/** True for UP_TO_DATE_MS after an indexing run ends (not after a keyword-only pass). */
function useUpToDate(isIngesting: boolean, stage: string | undefined): boolean {
  const [watch] = useState(createUpToDateWatch);
  const [fresh, setFresh] = useState(false);
  useEffect(() => {
    const change = watch.observe(isIngesting, stage);
    if (change === "arm") setFresh(true);
    else if (change === "disarm") setFresh(false);
  }, [watch, isIngesting, stage]);
  useEffect(() => {
    if (!fresh) return;
    const t = setTimeout(() => setFresh(false), UP_TO_DATE_MS);
    return () => clearTimeout(t);
  }, [fresh]);
  return fresh;
}

function IngestChip({ p, upToDate }: { p: StatusLineProps; upToDate: boolean }) {
  if (!p.isIngesting) {
    const feedback = p.keywordEnding ?? (upToDate ? { line: "All files up to date", tone: "done" } : null);
    if (!feedback) return null;
    return (
      <span className={"sonvex-status-feedback " + feedbackToneClass(feedback.tone)} data-testid="status-feedback">
        {feedback.line}
      </span>
    );
  }
  const text = ingestChipText(p.isStopping === true, p.progress);
  const parts = p.progress && !p.isStopping ? progressParts(p.progress) : null;
  const percent = p.isStopping ? null : percentOf(p.progress);
  const body = (
    <>
      <span className="sonvex-pulse-dot" />
      {parts?.filename ? (
        <>
          <span>{parts.label}</span>
          <span className="sonvex-status-file font-mono" title={parts.filename}>
            {parts.filename}
          </span>
          <span className="font-mono text-sonvex-muted">{parts.counters}</span>
        </>
      ) : (
        <span>{parts ? parts.label || "Indexing..." : text}</span>
      )}
      {percent !== null && (
        <span className="sonvex-status-bar" aria-hidden="true">
          <span style={{ width: `${percent}%` }} />
        </span>
      )}
    </>
  );
  return (
    <span className="sonvex-status-ingest" ref={p.chipRef}>
      {p.onIngestClick ? (
        <button
          type="button"
          className="sonvex-status-chip is-button is-orange"
          data-testid="ingest-chip"
          title={`${text} - click for library options`}
          onClick={p.onIngestClick}
        >
          {body}
        </button>
      ) : (
        <span className="sonvex-status-chip is-orange" data-testid="ingest-chip" title={text}>
          {body}
        </span>
      )}
    </span>
  );
}

const UNREADABLE_ID = "unreadable-files";

function UnreadableNotice({ count, open, onToggle }: { count: number; open: boolean; onToggle: () => void }) {
  const text = unreadableText(count);
  return (
    <button
      type="button"
      className="sonvex-status-feedback is-orange is-button"
      data-testid="unreadable-files"
      title={triggerTitle(`${text} - click for details`, open)}
      aria-expanded={open}
      onClick={onToggle}
    >
      {text}
    </button>
  );
}

function UnreadableList({ u }: { u: UnreadableFiles }) {
  const more = unlistedText(u);
  return (
    <div className="sonvex-unreadable">
      <p>These files could not be read, so they are not in the index:</p>
      <ul>
        {u.files.map((f) => (
          <li key={f.path}>
            <span className="sonvex-unreadable-path font-mono" title={f.path}>
              {f.path}
            </span>
            <span className="sonvex-unreadable-reason">{f.reason}</span>
          </li>
        ))}
      </ul>
      {more && <p className="text-sonvex-muted">{more}</p>}
    </div>
  );
}

function HealLine({ heal, onCancel }: { heal: HealSnapshot; onCancel?: () => void }) {
  const v = healProgress(heal);
  return (
    <span className="sonvex-status-alert sonvex-status-heal" data-alert-id={HEAL_PROGRESS_ID} title={v.title}>
      <span className="sonvex-pulse-dot is-blue" />
      <span>{v.text}</span>
      {v.counts && <span className="font-mono text-sonvex-muted">{v.counts}</span>}
      {v.cancellable && onCancel && (
        <button type="button" className="sonvex-text-button" title={HEAL_CANCEL_TITLE} onClick={onCancel}>
          Cancel
        </button>
      )}
    </span>
  );
}

function RemovalLine({ v }: { v: RemovalNoticeValue }) {
  const done = v.phase === "done";
  return (
    <span
      className={"sonvex-status-removal " + (done ? "is-green" : "is-orange")}
      data-testid="removal-notice"
      data-phase={v.phase}
      title={removalNoticeText(v)}
    >
      {!done && <span className="sonvex-pulse-dot" />}
      <span>{v.parts.lead}</span>
      <span className="sonvex-status-file">{v.parts.name}</span>
      {v.parts.tail && <span>{v.parts.tail}</span>}
    </span>
  );
}

export function StatusLine(p: StatusLineProps) {
  const [open, setOpen] = useState<string | null>(null);
  const rootRef = useRef<HTMLDivElement>(null);

  const repair = p.repair ?? null;
  const right = statusRightEnd(repair != null, p.removal != null);
  const unreadable = p.unreadable?.count ? p.unreadable : null;
  // A fresh keyword ending and a running index take the right end first.
  const showUnreadable = right === "chip" && !p.isIngesting && !p.keywordEnding && unreadable !== null;
  const rightDetail =
    repair?.detail != null
      ? { id: repair.id, node: repair.detail }
      : showUnreadable
        ? { id: UNREADABLE_ID, node: <UnreadableList u={unreadable} /> }
        : null;

  const ordered = statusLineAlerts(p.alerts, { heal: p.heal ?? null, sidecarReady: p.sidecarReady, modelReady: p.modelReady });
  const top = ordered[0] ?? null;
  const others = ordered.length - 1;

  const details: { id: string; node: ReactNode }[] =
    open === LEFT
      ? ordered.filter((a) => a.detail != null).map((a) => ({ id: a.id, node: a.detail }))
      : rightDetail && open === rightDetail.id
        ? [rightDetail]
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

  const toggle = (which: string) => setOpen((o) => (o === which ? null : which));
  const extra =
    others > 0 ? (
      <span className="sonvex-status-extra font-mono" title={extraCountTitle(others)}>
        +{others}
      </span>
    ) : null;

  // Watched here, not in the chip, so a run that ends under a repair or a
  // removal notice is still noticed.
  const upToDate = useUpToDate(p.isIngesting, p.progress?.stage);
  return (
    <div className="sonvex-status-wrap" ref={rootRef}>
      <div className="sonvex-status-line" role="status" aria-label="Library status">
        {top &&
          (top.id === HEAL_PROGRESS_ID && p.heal ? (
            <HealLine heal={p.heal} onCancel={p.onCancelHeal} />
          ) : top.detail != null ? (
            <button
              type="button"
              className={"sonvex-status-alert is-button" + (top.priority < 50 ? " is-orange" : "")}
              data-alert-id={top.id}
              title={triggerTitle(alertButtonTitle(top.summary, others), open === LEFT)}
              aria-expanded={open === LEFT}
              onClick={() => toggle(LEFT)}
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
        <span className="sonvex-status-right">
          {right === "repair" && repair ? (
            <button
              type="button"
              className="sonvex-status-alert sonvex-status-repair is-button"
              data-alert-id={repair.id}
              title={triggerTitle(repair.summary, open === repair.id)}
              aria-expanded={open === repair.id}
              onClick={() => toggle(repair.id)}
            >
              <span className="sonvex-pulse-dot is-blue" />
              {repair.summary}
            </button>
          ) : right === "removal" && p.removal ? (
            <RemovalLine v={p.removal} />
          ) : showUnreadable ? (
            <UnreadableNotice count={unreadable.count} open={open === UNREADABLE_ID} onToggle={() => toggle(UNREADABLE_ID)} />
          ) : (
            <IngestChip p={p} upToDate={upToDate} />
          )}
        </span>
      </div>
      {showing && (
        <div className={"sonvex-status-detail " + (open === LEFT ? "is-left" : "is-right")} role="dialog" aria-label="Status detail">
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
