import { describe, expect, it } from "vitest";
import {
  activeEngineIssues,
  ENGINE_ISSUES,
  engineIssuePrompt,
  nextRemedyVerdictAt,
  NO_RETRY,
  type EngineIssue,
  type RetryState,
  type SessionSave,
} from "./engineIssues";

const T = 1_000_000;

describe("engine prompt texts", () => {
  it.each([
    ["before any remedy", { attempts: 0, pendingSince: null }, T, "Playing, but no sound is reaching your output", "Reconnect the output to recover.", null],
    ["3.999 s after a remedy", { attempts: 1, pendingSince: T - 3999 }, T, "Playing, but no sound is reaching your output", "Reconnect the output to recover.", " (1 attempt)"],
    [
      "4 s after a remedy",
      { attempts: 1, pendingSince: T - 4000 },
      T,
      "Playing, but no sound is reaching your output - retry did not help",
      "Reconnecting the output did not help. Pick a different output in your system sound settings, or restart Sonvex.",
      " (1 attempt)",
    ],
    ["two remedies", { attempts: 2, pendingSince: T - 10 }, T, "Playing, but no sound is reaching your output", "Reconnect the output to recover.", " (2 attempts)"],
  ])("delivery %s", (_name, retry, now, summary, advice, note) => {
    const p = engineIssuePrompt("delivery", retry as RetryState, now, null);
    expect(p.summary).toBe(summary);
    expect(p.advice).toBe(advice);
    expect(p.attemptsNote).toBe(note);
    expect(p.actionLabel).toBe("Reconnect output");
  });

  const notSaved: SessionSave = { kind: "engine_gone", verdict: { lost: null } };
  const partly: SessionSave = { kind: "engine_gone", verdict: { lost: ["preview", "search"] } };

  it.each([
    [
      "a save that stored nothing",
      notSaved,
      "Sonvex's audio engine has stopped - session not saved",
      "Sonvex could not save your session, so restarting will lose your search and your selection. Restart anyway to play audio again.",
    ],
    [
      "a partial save",
      partly,
      "Sonvex's audio engine has stopped - session only partly saved",
      "Sonvex could not save all of your session, so restarting will lose your region and playback settings and your search. Restart anyway to play audio again.",
    ],
  ])("a restart after %s asks to restart anyway", (_name, save, summary, advice) => {
    const p = engineIssuePrompt("engine_gone", { attempts: 0, pendingSince: null }, T, save);
    expect(p).toMatchObject({ summary, advice, actionLabel: "Restart anyway" });
  });

  it("a verdict of another issue, or for an issue that does not restart, is not shown", () => {
    expect(engineIssuePrompt("engine_missing", NO_RETRY, T, notSaved).actionLabel).toBe("Restart Sonvex");
    expect(engineIssuePrompt("delivery", NO_RETRY, T, { kind: "delivery", verdict: { lost: null } }).actionLabel).toBe(
      "Reconnect output",
    );
  });

  it.each([
    ["engine_missing", "Restart Sonvex", "Sonvex did not restart. Quit Sonvex and open it again; if it still has no audio engine, reinstall Sonvex."],
    ["engine_unresponsive", "Restart Sonvex", "Sonvex did not restart. Quit Sonvex and open it again to play audio."],
    ["source_refused", "Play again", "Loading it again did not help. Try another file, or restart Sonvex if no file plays."],
  ] as const)("%s keeps its button %s after a failed remedy", (issue, label, failed) => {
    const p = engineIssuePrompt(issue, { attempts: 1, pendingSince: T - 5000 }, T, null);
    expect(p.actionLabel).toBe(label);
    expect(p.advice).toBe(failed);
    expect(p.summary.endsWith(" - retry did not help")).toBe(true);
  });
});

describe("which issues show, in list order", () => {
  it("lists every holding issue in the root's order", () => {
    expect(
      activeEngineIssues({ engineMissing: true, engineGone: true, engineUnresponsive: false, deliveryDiverged: true, sourceRefused: true }),
    ).toEqual(["engine_missing", "engine_gone", "delivery", "source_refused"]);
    expect(activeEngineIssues({ engineMissing: false, engineGone: false, engineUnresponsive: false, deliveryDiverged: false, sourceRefused: false })).toEqual([]);
  });
});

describe("refresh of the remedy texts", () => {
  const retries = (over: Partial<Record<EngineIssue, RetryState>>) =>
    ({ ...Object.fromEntries(ENGINE_ISSUES.map((i) => [i, NO_RETRY])), ...over }) as Record<EngineIssue, RetryState>;

  it.each([
    ["nothing pending", retries({}), null],
    ["one young remedy", retries({ delivery: { attempts: 1, pendingSince: T - 1000 } }), T + 3000],
    ["the latest of two", retries({ delivery: { attempts: 1, pendingSince: T - 3000 }, source_refused: { attempts: 1, pendingSince: T - 500 } }), T + 3500],
    ["only an old one", retries({ delivery: { attempts: 1, pendingSince: T - 4000 } }), null],
  ])("%s", (_name, r, at) => {
    expect(nextRemedyVerdictAt(r, T)).toBe(at);
  });
});
