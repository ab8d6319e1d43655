// Session recovery: keeps the registry of what the page can save, stores the
// session with the host before a recovery restart, decides at every start
// whether the speed, pitch and row-density settings survive, reaps a stored
// snapshot that cannot be used, and puts a usable one back once.

import type { HostInvoke, KeyValueStorage, RecordEvent, Timers } from "../lib/hostTypes";
import { browserTimers, noRecord } from "../lib/hostTypes";
import {
  checkAppSection,
  checkPreviewSection,
  classifyStored,
  collectSections,
  createGenerationCounter,
  ORDINARY_START_REMOVED_KEYS,
  PERSIST_DEADLINE_MS,
  recoverySummary,
  restoreNotice,
  STARTUP_CHECK_MS,
  STARTUP_DISCARD_GEN,
  type AppMode,
  type PreviewSection,
  type RecoverySnapshot,
  type SessionVerdict,
  type StoredSnapshot,
  type SummaryFields,
} from "../lib/recoverySnapshot";
import type { ResultRow } from "../lib/sidecarTypes";
import { createStore, type Store } from "../lib/store";

/** The host's three commands for the stored snapshot. */
export interface RecoveryShell {
  persist(payload: string, gen: number): Promise<boolean>;
  peek(): Promise<unknown>;
  clear(gen: number): Promise<unknown>;
}

export function recoveryShell(invoke: HostInvoke): RecoveryShell {
  return {
    persist: async (payload, gen) => (await invoke<unknown>("persist_recovery_snapshot", { payload, gen })) === true,
    peek: () => invoke<unknown>("peek_recovery_file_snapshot"),
    clear: (gen) => invoke<unknown>("discard_recovery_file_snapshot", { gen }),
  };
}

export interface RestartRequest {
  reason: string;
  /** The prompt already showed this save verdict: restart whatever the save gives. */
  told: boolean;
  relaunch: () => Promise<unknown>;
  /** Called with the outcome just before the relaunch is asked for (the last moment to record it). */
  beforeRelaunch?: (outcome: RestartOutcome) => void;
  deadlineMs?: number;
}

export interface RestartOutcome {
  restarted: boolean;
  verdict: SessionVerdict;
  /** A snapshot was stored and kept for the next start. */
  onDisk: boolean;
  snap: RecoverySnapshot;
}

/** What a restore changes at the root. */
export interface RestoreTargets {
  /** The search controller's restore; false when it refuses the section. */
  restoreSearch(section: unknown, dropped: string[]): boolean;
  setHeardIds(ids: number[]): void;
  setMode(mode: AppMode): void;
  /** A scroll offset to apply once the restored rows arrive. */
  scrollTo(top: number): void;
  /** Makes the row the selected file without playing it, with the preview to apply (or none). */
  select(file: ResultRow, preview: PreviewSection | null): void;
  showNotice(message: string, ok: boolean): void;
}

export interface RecoveryDeps {
  shell: RecoveryShell;
  now?: () => number;
  timers?: Timers;
  recordEvent?: RecordEvent;
}

export type RecoveryCoordinator = ReturnType<typeof createRecoveryCoordinator>;

const swallow = () => {};

export function createRecoveryCoordinator(deps: RecoveryDeps) {
  const { shell } = deps;
  const now = deps.now ?? (() => Date.now());
  const timers = deps.timers ?? browserTimers;
  const record = deps.recordEvent ?? noRecord;
  const nextGeneration = createGenerationCounter(now);
  const providers = new Map<string, () => unknown>();
  // The usable snapshot found at mount, until the restore takes it.
  const kept = createStore<RecoverySnapshot | null>(null);

  function registerRecoverySection(name: string, provider: () => unknown): () => void {
    // A later registration under the same name replaces the earlier one.
    providers.delete(name);
    providers.set(name, provider);
    return () => {
      if (providers.get(name) === provider) providers.delete(name);
    };
  }

  const discard = (gen: number) => shell.clear(gen).then(swallow, swallow);

  /** `persist` raced against the deadline; a late "stored" is taken back so no late write survives. */
  function persistWithin(payload: string, gen: number, deadlineMs: number): Promise<boolean> {
    return new Promise((resolve) => {
      let settled = false;
      const timer = timers.setTimeout(() => {
        settled = true;
        resolve(false);
      }, deadlineMs);
      shell.persist(payload, gen).then(
        (stored) => {
          if (settled) {
            if (stored) void discard(gen);
            return;
          }
          settled = true;
          timers.clearTimeout(timer);
          resolve(stored);
        },
        () => {
          if (settled) return;
          settled = true;
          timers.clearTimeout(timer);
          resolve(false);
        },
      );
    });
  }

  async function restartWithRecovery(req: RestartRequest): Promise<RestartOutcome> {
    const gen = nextGeneration();
    let snap: RecoverySnapshot = { ts: now(), reason: req.reason, sections: {} };
    let verdict: SessionVerdict = { lost: null };
    let stored = false;
    try {
      const collected = collectSections(providers.entries(), now(), req.reason);
      snap = collected.snap;
      if (collected.payload !== null) {
        stored = await persistWithin(collected.payload, gen, req.deadlineMs ?? PERSIST_DEADLINE_MS);
      }
      if (stored) {
        const failed = Object.keys(snap.failedSections ?? {}).sort();
        verdict = failed.length === 0 ? null : { lost: failed };
      }
    } catch {
      stored = false;
      verdict = { lost: null };
    }
    if (!stored) await discard(gen);
    if (req.told || verdict === null) {
      const outcome: RestartOutcome = { restarted: true, verdict, onDisk: stored, snap };
      req.beforeRelaunch?.(outcome);
      // A relaunch that cannot start must not leave a session to restore on a later ordinary start.
      req.relaunch().catch(() => discard(gen));
      return outcome;
    }
    if (stored) await discard(gen);
    return { restarted: false, verdict, onDisk: false, snap };
  }

  /** `peek` and classify; a failed peek reads as nothing stored. */
  async function peekStored(): Promise<StoredSnapshot | null> {
    try {
      return classifyStored(await shell.peek(), now());
    } catch {
      return null;
    }
  }

  /**
   * Before the root mounts: unless a usable snapshot is stored (known within
   * 2 s), speed, pitch and density start from their defaults.
   */
  async function startupCheck(storage: (KeyValueStorage & { removeItem?(key: string): void }) | null): Promise<void> {
    const answer = await new Promise<StoredSnapshot | null>((resolve) => {
      const timer = timers.setTimeout(() => resolve(null), STARTUP_CHECK_MS);
      void peekStored().then((v) => {
        timers.clearTimeout(timer);
        resolve(v);
      });
    });
    if (answer?.state === "pending") return;
    for (const key of ORDINARY_START_REMOVED_KEYS) {
      try {
        storage?.removeItem?.(key);
      } catch {
        // Local storage may refuse; the defaults then come from the stored values' checks.
      }
    }
  }

  /** Once when the root mounts: keeps a usable snapshot for the restore, removes an unusable one. */
  async function reap(): Promise<void> {
    const stored = await peekStored();
    if (!stored) return;
    if (stored.state === "unusable") {
      record("app.recovery_reap", "INFO", { reason: stored.reason });
      await discard(STARTUP_DISCARD_GEN);
    } else if (stored.state === "pending") {
      kept.setState(stored.snap);
    }
  }

  /** The kept snapshot, handed out once. */
  function takeKept(): RecoverySnapshot | null {
    const snap = kept.getSnapshot();
    kept.setState(null);
    return snap;
  }

  /**
   * Puts a kept snapshot back: the stored file is discarded first, then the
   * search, the heard rows, the mode, the scroll offset and the selection with
   * its preview; what could not come back is recorded and told.
   */
  function restore(snap: RecoverySnapshot, targets: RestoreTargets): SummaryFields {
    void discard(STARTUP_DISCARD_GEN);
    const fields: SummaryFields = { ...recoverySummary(snap) };
    const failed = snap.failedSections ?? {};
    const lost: string[] = [];
    const dropped: string[] = [];

    const search = snap.sections.search;
    let searchApplied = false;
    if (search !== undefined) {
      const searchDropped: string[] = [];
      try {
        searchApplied = targets.restoreSearch(search, searchDropped);
      } catch {
        searchApplied = false;
      }
      dropped.push(...searchDropped.map((d) => "search." + d));
    }
    fields.search_applied = searchApplied;
    if ("search" in failed || (search !== undefined && !searchApplied)) lost.push("search");

    const app = checkAppSection(snap.sections.app);
    fields.app_section_ok = app.ok;
    let previewOk = false;
    let previewMatch = false;
    if (app.ok) {
      dropped.push(...app.dropped.map((d) => "app." + d));
      const heard = app.heardIds ?? [];
      if (app.heardIds) targets.setHeardIds(heard);
      fields.auditioned_applied_n = heard.length;
      if (app.mode) targets.setMode(app.mode);
      if (app.scrollTop !== null) targets.scrollTo(app.scrollTop);
      fields.scroll_pending = app.scrollPending;
      fields.file_ok = app.file !== null;
      const preview = checkPreviewSection(snap.sections.preview, app.file ? app.file.duration_seconds : null);
      previewOk = preview.ok && preview.section !== null;
      previewMatch = previewOk && app.file !== null && preview.section!.fileId === app.file.id;
      fields.preview_ok = previewOk;
      fields.preview_file_match = previewMatch;
      if (previewMatch) dropped.push(...preview.dropped.map((d) => "preview." + d));
      if (app.file) targets.select(app.file, previewMatch ? preview.section : null);
    }
    if ("app" in failed || (app.ok && app.fileMeant && !app.file)) lost.push("app");
    if ("preview" in failed || (snap.sections.preview !== undefined && !(previewOk && previewMatch))) lost.push("preview");

    fields.restore_lost = lost.length > 0 ? lost.join(",") : null;
    fields.restore_dropped = dropped.length > 0 ? dropped.join(",") : null;
    record("app.recovery_restore", "INFO", fields);
    const notice = restoreNotice(lost);
    targets.showNotice(notice.message, notice.ok);
    return fields;
  }

  return {
    registerRecoverySection,
    nextRecoveryGeneration: nextGeneration,
    restartWithRecovery,
    startupCheck,
    reap,
    takeKept,
    /** The kept snapshot as a store, so the restore runs once it is known. */
    kept: { getSnapshot: kept.getSnapshot, subscribe: kept.subscribe } as Store<RecoverySnapshot | null>,
    restore,
    /** The registered section names, in order (for tests and diagnostics). */
    sectionNames: () => [...providers.keys()],
  };
}
