// Detail banners of the search index's health: drift and repair, an index
// that cannot be written, paused verification, and an index from an older version. Each can be dismissed for
// this page's life; its buttons guard against a second click while they run.

import { useState, type ReactNode } from "react";
import { X } from "./icons";

export interface IndexIntegrityInfo {
  status?: "ok" | "drift" | "repairing" | "degraded" | "damaged" | "unwritable";
  /** Why the index cannot be written, while status is "unwritable". */
  write_error?: string | null;
  recoverable?: number;
  reembed?: number;
  deferred_disabled?: number;
  repair_error?: string | null;
  attempts?: number;
  sig_missing?: number;
  pending_swap_unresolved?: boolean;
}

/** A count with its noun: "1 file", "3 files". */
export const fileCount = (n: number) => `${n} ${n === 1 ? "file" : "files"}`;

export const WAITING_FOR_SCAN = "Waiting for the current scan to finish";

/** The drift banner's sentence after "Search index inconsistency:". */
export function driftText(i: IndexIntegrityInfo): string {
  const f = i.recoverable ?? 0;
  const h = i.reembed ?? 0;
  const m = i.deferred_disabled ?? 0;
  let text = "";
  if (m > 0) {
    text += `${fileCount(m)} in disabled libraries were left alone (enable them and repair again to finish those); `;
  }
  if (h === 0) {
    text += `${fileCount(f)} linked to the wrong audio. Repair re-links them from stored signatures - takes a few seconds, no re-scanning needed.`;
  } else {
    text +=
      `${fileCount(f)} can be re-linked instantly; ${fileCount(h)} lost their index entries and will be re-scanned ` +
      "in the background after the re-link (re-scan time grows with that count).";
  }
  return text;
}

export function repairTitle(i: IndexIntegrityInfo, ingesting: boolean): string {
  if (ingesting) return WAITING_FOR_SCAN;
  const h = i.reembed ?? 0;
  if (h === 0) return "Re-link from stored signatures (a few seconds)";
  return `Re-link ${fileCount(i.recoverable ?? 0)}, then re-scan ${fileCount(h)} in the background`;
}

export const DAMAGED_TEXT =
  "part of the index file cannot be read, so some searches, favourites or collections fail to load. " +
  "Repair builds the index anew: the favourites and collections that can still be read are kept, the damaged file " +
  "is kept beside it, and your libraries are indexed again.";

/** The sentence after "Search index cannot be written:". */
export function unwritableText(i: IndexIntegrityInfo): string {
  const why = i.write_error ? i.write_error.charAt(0).toUpperCase() + i.write_error.slice(1) : "A write failed";
  return (
    `${why}. Sound files found meanwhile are not indexed: they are listed with the files that could not be read, ` +
    "and the next re-scan indexes them once the index can be written again."
  );
}

/** The verification banner's first sentence. */
export function verificationText(attempts: number): string {
  return (
    "Sonvex started normally and skipped its index check, which crashed on the last " +
    (attempts === 1 ? "launch" : `${attempts} launches`) +
    ". Your audio files are untouched and search works as usual; an index problem just would not be caught this session."
  );
}

export function olderIndexText(sigMissing: number): string {
  return (
    ` ${sigMissing.toLocaleString()} ${sigMissing === 1 ? "file was" : "files were"} indexed before verification was added. ` +
    "Search will still work normally and new indexing is not required. The next library re-scan will update file verification."
  );
}

/** Whether a re-scan request went through; its failure is not the banner's to show. */
const wentThrough = (call: Promise<void>): Promise<boolean> =>
  call.then(
    () => true,
    () => false,
  );

export interface IndexBannerActions {
  repair(): Promise<string | null>;
  cancel(): Promise<string | null>;
  rescan(force: boolean): Promise<void>;
}

interface Props {
  integrity: IndexIntegrityInfo;
  ingesting: boolean;
  actions: IndexBannerActions;
  onDismiss: () => void;
}

export function Banner({ tone, children, onDismiss, dismissTitle }: { tone: "orange" | "blue"; children: ReactNode; onDismiss?: () => void; dismissTitle?: string }) {
  return (
    <div className={`sonvex-banner is-${tone}`} role="status">
      <span className={"sonvex-pulse-dot" + (tone === "blue" ? " is-blue" : "")} />
      <div className="sonvex-banner-body">{children}</div>
      {onDismiss && (
        <button type="button" className="sonvex-chip-x" aria-label="Dismiss" title={dismissTitle} onClick={onDismiss}>
          <X size={10} />
        </button>
      )}
    </div>
  );
}

export function useBusy(): [boolean, <T>(fn: () => Promise<T>) => Promise<T | undefined>] {
  const [busy, setBusy] = useState(false);
  const run = async <T,>(fn: () => Promise<T>) => {
    if (busy) return undefined;
    setBusy(true);
    try {
      return await fn();
    } finally {
      setBusy(false);
    }
  };
  return [busy, run];
}

export function IndexIntegrityBanner({ integrity, ingesting, actions, onDismiss }: Props) {
  const [busy, run] = useBusy();
  const [error, setError] = useState<string | null>(null);
  const errorLine = error ?? (integrity.repair_error ? "Last repair failed: " + integrity.repair_error : null);
  const f = integrity.recoverable ?? 0;
  const h = integrity.reembed ?? 0;
  const m = integrity.deferred_disabled ?? 0;

  if (integrity.status === "repairing") {
    return (
      <Banner tone="blue">
        <span className="text-sonvex-blue">Repairing search index…</span> Cancelling before changes are applied leaves the index
        untouched.
        <button
          type="button"
          className="sonvex-text-button"
          disabled={busy}
          onClick={() => void run(async () => setError(await actions.cancel()))}
        >
          {busy ? "Cancelling…" : "Cancel"}
        </button>
        {errorLine && <div className="text-sonvex-orange">{errorLine}</div>}
      </Banner>
    );
  }
  if (integrity.status === "unwritable") {
    return (
      <Banner tone="orange" onDismiss={onDismiss} dismissTitle="Dismiss for this session (returns next launch until the index is written)">
        <span className="text-sonvex-orange">Search index cannot be written:</span> {unwritableText(integrity)}
      </Banner>
    );
  }
  if (integrity.status === "damaged") {
    return (
      <Banner tone="orange" onDismiss={onDismiss} dismissTitle="Dismiss for this session (returns next launch until repaired)">
        <span className="text-sonvex-orange">Search index damaged:</span> {DAMAGED_TEXT}
        <button
          type="button"
          className="sonvex-text-button"
          disabled={busy || ingesting}
          title={ingesting ? WAITING_FOR_SCAN : "Build the search index anew (your sound files are not touched)"}
          onClick={() => void run(async () => setError(await actions.repair()))}
        >
          {busy ? "Starting…" : "Repair"}
        </button>
        {errorLine && <div className="text-sonvex-orange">{errorLine}</div>}
      </Banner>
    );
  }
  if (m > 0 && f === 0 && h === 0) {
    return (
      <Banner tone="orange" onDismiss={onDismiss} dismissTitle="Dismiss for this session (returns next launch until repaired)">
        <span className="text-sonvex-orange">Repair was partial:</span>{" "}
        {fileCount(m)} are in libraries you have disabled, so they were left alone - a re-scan could not rebuild them while the
        library is off. Enable those libraries, then repair again.
        {errorLine && <div className="text-sonvex-orange">{errorLine}</div>}
      </Banner>
    );
  }
  return (
    <Banner tone="orange" onDismiss={onDismiss} dismissTitle="Dismiss for this session (returns next launch until repaired)">
      <span className="text-sonvex-orange">Search index inconsistency:</span> {driftText(integrity)}
      <button
        type="button"
        className="sonvex-text-button"
        disabled={busy || ingesting}
        title={repairTitle(integrity, ingesting)}
        onClick={() => void run(async () => setError(await actions.repair()))}
      >
        {busy ? "Starting…" : "Repair"}
      </button>
      {errorLine && <div className="text-sonvex-orange">{errorLine}</div>}
    </Banner>
  );
}

export function VerificationPausedBanner({ integrity, ingesting, actions, onDismiss }: Props) {
  const [busy, run] = useBusy();
  const [asking, setAsking] = useState(false);
  const [started, setStarted] = useState<"rescan" | "reindex" | null>(null);
  const a = integrity.attempts ?? 0;
  const s = integrity.sig_missing ?? 0;
  const rescanWillDo = s > 0 && integrity.pending_swap_unresolved !== true;
  const finished = started === "reindex" || (started === "rescan" && s === 0);
  let sentence: string;
  if (finished) {
    sentence =
      started === "rescan"
        ? "Re-scan finished. The check runs again the next time Sonvex starts."
        : "Re-index started. The check runs again the next time Sonvex starts.";
  } else if (rescanWillDo) sentence = "A routine library re-scan turns the check back on at the next launch.";
  else sentence = "Re-indexing the library turns the check back on at the next launch.";

  return (
    <Banner tone="orange" onDismiss={onDismiss} dismissTitle="Dismiss for this session (returns next launch until resolved)">
      <span className="text-sonvex-orange">Index verification paused:</span> {verificationText(a)} {sentence}
      {!finished &&
        (rescanWillDo ? (
          <button
            type="button"
            className="sonvex-text-button"
            disabled={busy || ingesting}
            title={ingesting ? WAITING_FOR_SCAN : "Runs a normal library re-scan in the background; nothing is lost by waiting"}
            onClick={() =>
              void run(async () => {
                // A re-scan that did not start leaves the banner as it was.
                if (await wentThrough(actions.rescan(false))) setStarted("rescan");
              })
            }
          >
            {busy ? "Starting…" : ingesting ? "Scanning…" : "Re-scan library"}
          </button>
        ) : asking ? (
          <span className="sonvex-banner-question">
            Re-analyze every file? This can take a long time.
            <button
              type="button"
              className="sonvex-text-button"
              onClick={() =>
                void run(async () => {
                  setAsking(false);
                  if (await wentThrough(actions.rescan(true))) setStarted("reindex");
                })
              }
            >
              Yes
            </button>
            <button type="button" className="sonvex-text-button" onClick={() => setAsking(false)}>
              No
            </button>
          </span>
        ) : (
          <button
            type="button"
            className="sonvex-text-button"
            disabled={busy || ingesting}
            title={ingesting ? WAITING_FOR_SCAN : "Clear the index and re-analyze every file (asks first)"}
            onClick={() => setAsking(true)}
          >
            {busy ? "Starting…" : "Re-index library…"}
          </button>
        ))}
      {integrity.pending_swap_unresolved === true && (
        <div className="text-sonvex-orange">
          An earlier index rebuild was left unfinished. Search results may be wrong until the library is re-indexed.
        </div>
      )}
    </Banner>
  );
}

export function OlderIndexBanner({ integrity, ingesting, actions, onDismiss }: Props) {
  const [busy, run] = useBusy();
  const s = integrity.sig_missing ?? 0;
  return (
    <Banner tone="blue" onDismiss={onDismiss} dismissTitle="Dismiss for this session (returns next launch until the re-scan runs)">
      <span className="text-sonvex-blue">Search index from an older version:</span>
      {olderIndexText(s)}
      <button
        type="button"
        className="sonvex-text-button"
        disabled={busy || ingesting}
        title={ingesting ? WAITING_FOR_SCAN : "Runs a normal library re-scan in the background"}
        onClick={() => void run(() => actions.rescan(false).catch(() => {}))}
      >
        {busy || ingesting ? "Scanning…" : "Re-scan library"}
      </button>
    </Banner>
  );
}

/** What the search service told the user when it set its index aside or rebuilt it; shown once per rebuild. */
export function IndexRebuiltBanner({ text, onDismiss }: { text: string; onDismiss: () => void }) {
  return (
    <Banner tone="orange" onDismiss={onDismiss} dismissTitle="Dismiss (this rebuild is not shown again)">
      <span className="text-sonvex-orange">Search index rebuilt:</span> {text}
    </Banner>
  );
}
