// The detail banners of the audio-health alerts, shown in the status line's
// popover: the blocked output, a stalled source, and the engine prompts with
// their one-click remedies.

import { useEffect, useState } from "react";
import type { EnginePrompt } from "../lib/engineIssues";
import {
  OUTPUT_BLOCK_CONSEQUENCE,
  OUTPUT_RETRY_TITLE,
  OUTPUT_SETTINGS_TITLE,
  outputBlockCopy,
  STALL_BODY,
  STALL_RETRY_TITLE,
  stallLead,
  type OutputBlockKind,
  type OutputHolder,
} from "../lib/outputHealth";

export function OutputBlockedBanner(props: {
  kind: OutputBlockKind;
  error: string | null;
  holders: OutputHolder[];
  onRetry: () => void;
  onSoundSettings: () => void;
}) {
  const copy = outputBlockCopy(props.kind, props.holders);
  return (
    <div className="sonvex-banner sonvex-health-banner" role="status" data-testid="output-blocked-banner" data-kind={props.kind}>
      <span className="sonvex-health-dot" aria-hidden="true" />
      <div className="sonvex-banner-body">
        <span className="text-sonvex-orange">{copy.explanation}</span> {OUTPUT_BLOCK_CONSEQUENCE} {copy.advice}
        {props.kind === "other" && props.error && <span className="is-muted"> ({props.error})</span>}
        <div className="sonvex-health-actions">
          {copy.retry && (
            <button type="button" className="sonvex-text-button" title={OUTPUT_RETRY_TITLE} onClick={props.onRetry}>
              Retry
            </button>
          )}
          <button type="button" className="sonvex-text-button" title={OUTPUT_SETTINGS_TITLE} onClick={props.onSoundSettings}>
            Sound settings
          </button>
        </div>
      </div>
    </div>
  );
}

/** Re-renders every `ms` while mounted, answering the wall clock. */
function useClock(ms: number, now: () => number = Date.now): number {
  const [t, setT] = useState(now);
  useEffect(() => {
    const id = setInterval(() => setT(now()), ms);
    return () => clearInterval(id);
  }, [ms, now]);
  return t;
}

export function SourceStalledBanner(props: { since: number; error: string; onRetry: () => void; now?: () => number }) {
  const now = useClock(1000, props.now);
  return (
    <div className="sonvex-banner sonvex-health-banner" role="status" data-testid="source-stalled-banner">
      <span className="sonvex-health-dot" aria-hidden="true" />
      <div className="sonvex-banner-body">
        <span className="text-sonvex-orange">{stallLead(props.since, now)}</span> {STALL_BODY}
        {props.error && (
          <div className="sonvex-health-error font-mono" title={props.error}>
            {props.error}
          </div>
        )}
        <div className="sonvex-health-actions">
          <button type="button" className="sonvex-text-button" title={STALL_RETRY_TITLE} onClick={props.onRetry}>
            Retry now
          </button>
        </div>
      </div>
    </div>
  );
}

export function EnginePromptBanner(props: { issue: string; prompt: EnginePrompt; busy: boolean; onAct: () => void }) {
  const { prompt } = props;
  return (
    <div className="sonvex-banner sonvex-health-banner" role="status" data-testid="engine-prompt" data-issue={props.issue}>
      <span className="sonvex-health-dot" aria-hidden="true" />
      <div className="sonvex-banner-body">
        <span className="text-sonvex-orange">{prompt.explanation}</span> {prompt.advice}
        {prompt.attemptsNote && <span className="is-muted">{prompt.attemptsNote}</span>}
        <div className="sonvex-health-actions">
          <button type="button" className="sonvex-text-button" disabled={props.busy} onClick={props.onAct}>
            {prompt.actionLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
