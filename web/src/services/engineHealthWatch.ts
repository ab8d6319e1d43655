// Watches the audio engine's health and runs the remedies of its prompts: a
// missing, stopped or unresponsive engine (restart with session recovery), a
// loaded file that never reached the engine (play it again), and playback
// that runs without sound reaching the output (reconnect the output). Each
// remedy that was started is counted; one that has not helped within 4 s
// says so, and the texts are refreshed on their own while that is pending.

import type { RecordEvent, Timers } from "../lib/hostTypes";
import { browserTimers, noRecord } from "../lib/hostTypes";
import {
  ENGINE_ISSUE_COPY,
  ENGINE_ISSUES,
  NO_RETRY,
  nextRemedyVerdictAt,
  REMEDY_REFRESH_MS,
  type EngineIssue,
  type RetryState,
  type SessionSave,
} from "../lib/engineIssues";
import type { EngineVerdict } from "../lib/playbackErrorTable";
import { recoverySummary } from "../lib/recoverySnapshot";
import { createStore, type Store } from "../lib/store";
import type { WatchHost } from "./outputBlockWatch";
import type { RestartOutcome } from "./recoveryCoordinator";

export interface UnresponsiveRecord {
  call: number;
  stage: string;
  elapsed_ms: number;
}
export interface TableRefusal {
  gen: number;
  epoch: number;
  reason: string;
}
export interface DeliveryDivergence {
  divergence: string;
  device_gen: number;
  source_gen: number;
  elapsed_ms: number;
}

export interface EngineHealthState {
  now: number;
  presence: EngineVerdict | null;
  engineGone: boolean;
  unresponsive: UnresponsiveRecord | null;
  tableRefusal: TableRefusal | null;
  delivery: DeliveryDivergence | null;
  retries: Record<EngineIssue, RetryState>;
  sessionSave: SessionSave | null;
  /** A restart is being prepared (the session is being saved). */
  restarting: boolean;
}

/** The engine client's presence probe and its verdicts. */
export interface EnginePresence {
  probeEngine(): Promise<unknown>;
  onEngineVerdict(listener: (v: EngineVerdict) => void): () => void;
}

export interface EngineHealthDeps {
  host: WatchHost;
  presence: EnginePresence | null;
  /**
   * Saves the session and asks the host to relaunch (session recovery); `beforeRelaunch` sees the
   * outcome while the window is still there.
   */
  restart(reason: string, told: boolean, beforeRelaunch: (outcome: RestartOutcome) => void): Promise<RestartOutcome>;
  /** Loads the previewed file again; false when no preview is shown. */
  reloadPreview(): boolean;
  timers?: Timers;
  now?: () => number;
  recordEvent?: RecordEvent;
}

export interface EngineHealthWatch extends Store<EngineHealthState> {
  start(): () => void;
  act(issue: EngineIssue): Promise<void>;
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null;
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

function readUnresponsive(v: unknown): UnresponsiveRecord | null {
  if (!isObj(v)) return null;
  return { call: num(v.call), stage: typeof v.stage === "string" ? v.stage : "", elapsed_ms: num(v.elapsed_ms) };
}
function readRefusal(v: unknown): TableRefusal | null {
  if (!isObj(v) || typeof v.gen !== "number") return null;
  return { gen: v.gen, epoch: num(v.epoch), reason: typeof v.reason === "string" ? v.reason : "" };
}
function readDelivery(v: unknown): DeliveryDivergence | null {
  if (!isObj(v)) return null;
  return {
    divergence: typeof v.divergence === "string" ? v.divergence : "",
    device_gen: num(v.device_gen),
    source_gen: num(v.source_gen),
    elapsed_ms: num(v.elapsed_ms),
  };
}

const freshRetries = (): Record<EngineIssue, RetryState> =>
  Object.fromEntries(ENGINE_ISSUES.map((i) => [i, { ...NO_RETRY }])) as Record<EngineIssue, RetryState>;

export function createEngineHealthWatch(deps: EngineHealthDeps): EngineHealthWatch {
  const { host } = deps;
  const timers = deps.timers ?? browserTimers;
  const clock = deps.now ?? (() => Date.now());
  const record: RecordEvent = deps.recordEvent ?? noRecord;
  const store = createStore<EngineHealthState>({
    now: clock(),
    presence: null,
    engineGone: false,
    unresponsive: null,
    tableRefusal: null,
    delivery: null,
    retries: freshRetries(),
    sessionSave: null,
    restarting: false,
  });
  const set = (fn: (s: EngineHealthState) => Partial<EngineHealthState>) =>
    store.setState((s) => ({ ...s, ...fn(s) }));
  let highestTableGen = -1;
  const seen = { unresponsive: false, table: false, delivery: false };
  let refresh: unknown = null;

  /** While a remedy is younger than 4 s, `now` moves every 500 ms so "did not help" shows by itself. */
  function armRefresh() {
    if (refresh !== null) return;
    const due = nextRemedyVerdictAt(store.getSnapshot().retries, clock());
    if (due === null) return;
    refresh = timers.setTimeout(() => {
      refresh = null;
      set(() => ({ now: clock() }));
      armRefresh();
    }, REMEDY_REFRESH_MS);
  }

  function resetRetry(issue: EngineIssue) {
    set((s) => ({ retries: { ...s.retries, [issue]: { ...NO_RETRY } } }));
  }

  function attempted(issue: EngineIssue) {
    const t = clock();
    set((s) => ({
      now: t,
      retries: { ...s.retries, [issue]: { attempts: s.retries[issue].attempts + 1, pendingSince: t } },
    }));
    armRefresh();
  }

  function onEngineEvent(payload: unknown) {
    if (!isObj(payload)) return;
    switch (payload.kind) {
      case "engine_unresponsive":
        seen.unresponsive = true;
        if (payload.unresponsive === true) {
          set(() => ({ unresponsive: readUnresponsive(payload) }));
        } else if (payload.unresponsive === false) {
          set((s) => ({
            unresponsive: null,
            sessionSave: s.sessionSave?.kind === "engine_unresponsive" ? null : s.sessionSave,
          }));
          resetRetry("engine_unresponsive");
        }
        return;
      case "table_refused": {
        seen.table = true;
        const gen = typeof payload.gen === "number" ? payload.gen : -1;
        if (gen < highestTableGen) return;
        highestTableGen = gen;
        if (payload.refused === true) set(() => ({ tableRefusal: readRefusal(payload) }));
        else if (payload.refused === false) {
          set(() => ({ tableRefusal: null }));
          resetRetry("source_refused");
        }
        return;
      }
      case "delivery":
        seen.delivery = true;
        if (payload.diverged === true) set(() => ({ delivery: readDelivery(payload) }));
        else if (payload.diverged === false) {
          set(() => ({ delivery: null }));
          resetRetry("delivery");
        }
        return;
    }
  }

  function start(): () => void {
    if (!host.insideHost) return () => {};
    let stopped = false;
    const offs: (() => void)[] = [];
    if (deps.presence) {
      offs.push(
        deps.presence.onEngineVerdict((v) =>
          set((s) => ({
            presence: v,
            sessionSave: v === "present" && s.sessionSave?.kind === "engine_missing" ? null : s.sessionSave,
          })),
        ),
      );
      void deps.presence.probeEngine().catch(() => {});
    }
    offs.push(host.subscribe<unknown>("native-audio-event", onEngineEvent));
    offs.push(host.subscribe<unknown>("native-audio-engine-gone", () => set(() => ({ engineGone: true }))));
    const ask = (cmd: string, use: (answer: unknown) => void) =>
      host.invoke<unknown>(cmd).then(
        (answer) => {
          if (!stopped) use(answer);
        },
        () => {},
      );
    void ask("native_audio_engine_gone", (a) => {
      if (a === true) set(() => ({ engineGone: true }));
    });
    void ask("native_audio_engine_unresponsive_state", (a) => {
      if (seen.unresponsive || a === null) return;
      const r = readUnresponsive(a);
      if (r) set(() => ({ unresponsive: r }));
    });
    void ask("native_audio_table_refusal_state", (a) => {
      if (seen.table) return;
      const r = readRefusal(a);
      if (!r || r.gen < highestTableGen) return;
      highestTableGen = r.gen;
      set(() => ({ tableRefusal: r }));
    });
    void ask("native_audio_delivery_state", (a) => {
      if (seen.delivery || a === null) return;
      const r = readDelivery(a);
      if (r) set(() => ({ delivery: r }));
    });
    return () => {
      stopped = true;
      for (const off of offs) off();
      if (refresh !== null) timers.clearTimeout(refresh);
      refresh = null;
    };
  }

  async function act(issue: EngineIssue): Promise<void> {
    const action = ENGINE_ISSUE_COPY[issue].action;
    if (action === "restart_sonvex") {
      const s = store.getSnapshot();
      if (s.restarting) return;
      set(() => ({ restarting: true }));
      const recordCapture = (o: RestartOutcome) =>
        record("app.recovery_capture", "INFO", { ...recoverySummary(o.snap), snapshot_via: o.onDisk ? "file-only" : "none" });
      let outcome: RestartOutcome;
      try {
        // A restart is recorded before the relaunch is asked for: the window may close right after.
        outcome = await deps.restart("restart-sonvex." + issue, s.sessionSave?.kind === issue, recordCapture);
      } catch {
        set(() => ({ restarting: false }));
        return;
      }
      if (!outcome.restarted) recordCapture(outcome);
      if (outcome.restarted) {
        // The window is about to close; should it not, the verdict after 4 s says so.
        set(() => ({ restarting: false }));
        attempted(issue);
        return;
      }
      set(() => ({ restarting: false, sessionSave: { kind: issue, verdict: outcome.verdict ?? { lost: null } } }));
      return;
    }
    if (action === "reopen_output") {
      let reopened = false;
      try {
        reopened = (await host.invoke<unknown>("native_audio_force_reopen")) === true;
      } catch {
        reopened = false;
      }
      if (reopened) attempted(issue);
      return;
    }
    if (deps.reloadPreview()) attempted(issue);
  }

  return { getSnapshot: store.getSnapshot, subscribe: store.subscribe, start, act };
}

/** Which of the five issues hold for a state (outside the host nothing does). */
export function engineConditions(s: EngineHealthState) {
  return {
    engineMissing: s.presence !== null && s.presence !== "present",
    engineGone: s.engineGone,
    engineUnresponsive: s.unresponsive !== null,
    deliveryDiverged: s.delivery !== null,
    sourceRefused: s.tableRefusal !== null,
  };
}
