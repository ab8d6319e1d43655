// The five audio-engine issues the page can explain, their texts, remedies
// and priorities, and how a prompt reads once its remedy was tried: a remedy
// that has not helped within 4 s says so, and a restart that could not save
// the session first says what would be lost.

import { AlertPriority } from "./appRootRules";
import { lostSectionsText, type SessionVerdict } from "./recoverySnapshot";

export const ENGINE_ISSUES = ["engine_missing", "engine_gone", "engine_unresponsive", "delivery", "source_refused"] as const;
export type EngineIssue = (typeof ENGINE_ISSUES)[number];
export type EngineAction = "restart_sonvex" | "reopen_output" | "replay_source";

/** A remedy counts as not having helped this long after it started. */
export const REMEDY_VERDICT_MS = 4000;
/** How often time-dependent prompt texts are refreshed while a remedy is pending. */
export const REMEDY_REFRESH_MS = 500;

export interface EngineIssueCopy {
  priority: number;
  summary: string;
  explanation: string;
  advice: string;
  actionLabel: string;
  action: EngineAction;
  failedAdvice: string;
}

export const ENGINE_ISSUE_COPY: Record<EngineIssue, EngineIssueCopy> = {
  engine_missing: {
    priority: AlertPriority.audioEngineMissing,
    summary: "Sonvex has no audio engine",
    explanation: "Sonvex's audio engine did not answer when this window asked for it, so nothing will play.",
    advice: "Sonvex asks again each time you play a file. If this message stays, restart Sonvex.",
    actionLabel: "Restart Sonvex",
    action: "restart_sonvex",
    failedAdvice:
      "Sonvex did not restart. Quit Sonvex and open it again; if it still has no audio engine, reinstall Sonvex.",
  },
  engine_gone: {
    priority: AlertPriority.audioEngineGone,
    summary: "Sonvex's audio engine has stopped",
    explanation:
      "Sonvex's audio engine has stopped and cannot be restarted while the app is running, so nothing will play.",
    advice: "Restart Sonvex to play audio again.",
    actionLabel: "Restart Sonvex",
    action: "restart_sonvex",
    failedAdvice: "Sonvex did not restart. Quit Sonvex and open it again to play audio.",
  },
  engine_unresponsive: {
    priority: AlertPriority.audioEngineUnresponsive,
    summary: "Sonvex's audio engine is not responding",
    explanation:
      "Sonvex asked your audio device to start and it has not answered, so nothing will play until it does.",
    advice: "Playback resumes by itself if the device recovers. If this message stays, restart Sonvex.",
    actionLabel: "Restart Sonvex",
    action: "restart_sonvex",
    failedAdvice: "Sonvex did not restart. Quit Sonvex and open it again to play audio.",
  },
  delivery: {
    priority: AlertPriority.deliveryDiverged,
    summary: "Playing, but no sound is reaching your output",
    explanation: "The transport is running but no audio is reaching your output device.",
    advice: "Reconnect the output to recover.",
    actionLabel: "Reconnect output",
    action: "reopen_output",
    failedAdvice:
      "Reconnecting the output did not help. Pick a different output in your system sound settings, or restart Sonvex.",
  },
  source_refused: {
    priority: AlertPriority.sourceRefused,
    summary: "This file could not be played",
    explanation:
      "Sonvex loaded this file but its audio never reached the playback engine, so it will not be heard.",
    advice: "Play it again to reload it.",
    actionLabel: "Play again",
    action: "replay_source",
    failedAdvice: "Loading it again did not help. Try another file, or restart Sonvex if no file plays.",
  },
};

export interface RetryState {
  /** Remedies that were started. */
  attempts: number;
  /** When the last started remedy began, or null. */
  pendingSince: number | null;
}

export const NO_RETRY: Readonly<RetryState> = Object.freeze({ attempts: 0, pendingSince: null });

/** A restart that could not save the session, and for which issue it was asked. */
export interface SessionSave {
  kind: EngineIssue;
  verdict: NonNullable<SessionVerdict>;
}

export interface EnginePrompt {
  summary: string;
  explanation: string;
  advice: string;
  /** " (2 attempts)" style note, or null before the first attempt. */
  attemptsNote: string | null;
  actionLabel: string;
}

export function remedyNotHelped(retry: RetryState, now: number): boolean {
  return retry.pendingSince !== null && now - retry.pendingSince >= REMEDY_VERDICT_MS;
}

export function engineIssuePrompt(
  issue: EngineIssue,
  retry: RetryState,
  now: number,
  sessionSave: SessionSave | null,
): EnginePrompt {
  const copy = ENGINE_ISSUE_COPY[issue];
  const verdict = sessionSave && sessionSave.kind === issue && copy.action === "restart_sonvex" ? sessionSave.verdict : null;
  const failed = remedyNotHelped(retry, now);
  const nothingSaved = verdict !== null && (verdict.lost === null || verdict.lost.length === 0);
  let summary = copy.summary;
  let advice = copy.advice;
  if (verdict) {
    summary += " - " + (nothingSaved ? "session not saved" : "session only partly saved");
    advice = nothingSaved
      ? "Sonvex could not save your session, so restarting will lose your search and your selection. Restart anyway to play audio again."
      : `Sonvex could not save all of your session, so restarting will lose ${lostSectionsText(verdict.lost!)}. Restart anyway to play audio again.`;
  } else if (failed) {
    summary += " - retry did not help";
    advice = copy.failedAdvice;
  }
  return {
    summary,
    explanation: copy.explanation,
    advice,
    attemptsNote: retry.attempts > 0 ? ` (${retry.attempts} attempt${retry.attempts === 1 ? "" : "s"})` : null,
    actionLabel: verdict ? "Restart anyway" : copy.actionLabel,
  };
}

/** The moment after which no pending remedy can still change its texts, or null when none is pending. */
export function nextRemedyVerdictAt(retries: Record<EngineIssue, RetryState>, now: number): number | null {
  let latest: number | null = null;
  for (const issue of ENGINE_ISSUES) {
    const since = retries[issue].pendingSince;
    if (since === null || now - since >= REMEDY_VERDICT_MS) continue;
    const at = since + REMEDY_VERDICT_MS;
    if (latest === null || at > latest) latest = at;
  }
  return latest;
}

/** Which issues hold now, in the order their alerts are listed. */
export interface EngineConditions {
  engineMissing: boolean;
  engineGone: boolean;
  engineUnresponsive: boolean;
  deliveryDiverged: boolean;
  sourceRefused: boolean;
}

export function activeEngineIssues(c: EngineConditions): EngineIssue[] {
  const on: Record<EngineIssue, boolean> = {
    engine_missing: c.engineMissing,
    engine_gone: c.engineGone,
    engine_unresponsive: c.engineUnresponsive,
    delivery: c.deliveryDiverged,
    source_refused: c.sourceRefused,
  };
  return ENGINE_ISSUES.filter((i) => on[i]);
}

export const engineAlertId = (issue: EngineIssue) => "playback-alert-" + issue;
