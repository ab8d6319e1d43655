// Keyword-index alert: whether the sidebar shows "Keyword database out of
// date", the update and ignore choices, the exit animation phases, and what the
// library panel and the status line show of it. The root feeds it every new
// library status; views read the snapshot.

import { browserTimers, type Timers } from "../lib/hostTypes";
import { serviceErrorCode } from "../lib/serviceErrors";
import type { SidecarEnvelope } from "../lib/sidecarTypes";
import { createStore, type Store } from "../lib/store";

export const DONE_LAYER_MS = 6000;
export const FADE_MS = 300;
export const COLLAPSE_MS = 350;
export const ENDING_LINE_MS = 6000;

export interface KeywordLastEnd {
  id: string | number;
  outcome: string;
  line: string;
  age_s?: number;
}

export interface KeywordIndex {
  layout?: "legacy" | "keyed" | string;
  dead?: boolean;
  ignored?: boolean;
  updating?: boolean;
  last_end?: KeywordLastEnd | null;
}

export interface KeywordStatus {
  library_roots?: string[];
  keyword_index?: KeywordIndex | null;
}

export type AlertLayer = "notice" | "done";
export type ExitPhase = "shown" | "fading" | "closing" | "gone";

export interface KeywordOutcome {
  line: string;
  tone: string;
}

export interface KeywordAlertsState {
  listHeld: boolean;
  alert: AlertLayer | null;
  alertExit: Exclude<ExitPhase, "gone"> | null;
  update: { offered: boolean; busy: boolean; done: boolean; outcome: KeywordOutcome | null } | null;
  menu: { show: boolean; busy: boolean; done: boolean; outcome: KeywordOutcome | null } | null;
  ignoring: boolean;
  laneEnding: { id: string | number; line: string; tone: string; remainingMs: number } | null;
}

export interface KeywordClient {
  keywordUpdate(): Promise<SidecarEnvelope<{ state?: string }>>;
  ignoreKeywordUpdate(ignored: boolean): Promise<SidecarEnvelope<unknown>>;
}

export function needsKeywordUpdate(k: KeywordIndex | null | undefined): boolean {
  return !!k && (k.layout === "legacy" || (k.layout === "keyed" && k.dead === true));
}

/** The error line for a refused or failed update, or null when it needs none. */
export function keywordErrorLine(text: string | null | undefined): string | null {
  const t = text ?? "";
  const code = serviceErrorCode(t);
  if (code === "ingest_running" || code === "keyword_table_unusable") return null;
  const reason = t === "not_recorded" ? "Sonvex could not record it" : t.replace(/[.\s]+$/, "") || "the request failed";
  return `ERROR: The keyword index update stopped: ${reason}. Search is not affected. Run the update again to finish it.`;
}

export class KeywordAlerts {
  private readonly client: KeywordClient;
  private readonly timers: Timers;
  private readonly refresh: () => Promise<void>;
  private readonly prefersReducedMotion: () => boolean;
  private readonly store;

  private status: KeywordStatus | null = null;
  private settled = false;
  private decided = false;
  private mounted = false;
  private layer: AlertLayer = "notice";
  private ignoreMode: "session" | "permanent" | null = null;
  private ignoring = false;
  private requestRunning = false;
  private pending: { endId: string | number | null } | null = null;
  private errorLine: { line: string; endId: string | number | null } | null = null;
  private phase: ExitPhase | null = null;
  private phaseTimer: unknown = null;
  private lastShown: AlertLayer | null = null;
  private timedOutEndId: string | number | null = null;
  private laneTimerFor: string | number | null = null;
  private laneTimer: unknown = null;

  constructor(deps: {
    client: KeywordClient;
    refresh: () => Promise<void>;
    timers?: Timers;
    prefersReducedMotion?: () => boolean;
  }) {
    this.client = deps.client;
    this.refresh = deps.refresh;
    this.timers = deps.timers ?? browserTimers;
    this.prefersReducedMotion = deps.prefersReducedMotion ?? (() => false);
    this.store = createStore<KeywordAlertsState>(this.build());
  }

  readonly subscribe: Store<KeywordAlertsState>["subscribe"] = (l) => this.store.subscribe(l);
  readonly getSnapshot = (): KeywordAlertsState => this.store.getSnapshot();

  dispose(): void {
    if (this.phaseTimer !== null) this.timers.clearTimeout(this.phaseTimer);
    if (this.laneTimer !== null) this.timers.clearTimeout(this.laneTimer);
    this.phaseTimer = this.laneTimer = null;
  }

  private get k(): KeywordIndex | null {
    return this.status?.keyword_index ?? null;
  }

  private get rootCount(): number {
    return this.status?.library_roots?.length ?? 0;
  }

  /** Takes the latest library status and whether it has settled. */
  setStatus(status: KeywordStatus | null, statusSettled: boolean): void {
    this.status = status;
    this.settled = statusSettled;
    const k = this.k;
    if (!this.decided && statusSettled) {
      this.decided = true;
      this.mounted = !!k && this.rootCount > 0 && !k.ignored && needsKeywordUpdate(k);
    }
    if (k) {
      if (needsKeywordUpdate(k) || k.updating) this.layer = "notice";
      else if (k.layout === "keyed") this.layer = "done";
      const endId = k.last_end?.id ?? null;
      if (this.pending && (k.updating || endId !== this.pending.endId || !needsKeywordUpdate(k))) this.pending = null;
      if (this.errorLine && (k.updating || endId !== this.errorLine.endId)) this.errorLine = null;
    }
    this.followShownLayer();
    this.armLaneTimer();
    this.emit();
  }

  private shownLayer(): AlertLayer | null {
    const k = this.k;
    if (!this.mounted || this.rootCount === 0 || this.ignoreMode !== null || k?.ignored) return null;
    return this.layer;
  }

  private setPhase(p: ExitPhase | null, after?: { ms: number; next: ExitPhase }): void {
    if (this.phaseTimer !== null) this.timers.clearTimeout(this.phaseTimer);
    this.phaseTimer = null;
    this.phase = p;
    if (after) {
      this.phaseTimer = this.timers.setTimeout(() => {
        this.phaseTimer = null;
        this.advancePhase(after.next);
        this.emit();
      }, after.ms);
    }
  }

  private advancePhase(p: ExitPhase): void {
    if (p === "fading") {
      let reduced = false;
      try {
        reduced = this.prefersReducedMotion();
      } catch {
        reduced = false;
      }
      if (reduced) this.setPhase("gone");
      else this.setPhase("fading", { ms: FADE_MS, next: "closing" });
    } else if (p === "closing") {
      this.setPhase("closing", { ms: COLLAPSE_MS, next: "gone" });
    } else {
      this.setPhase(p);
    }
  }

  private followShownLayer(): void {
    const shown = this.shownLayer();
    if (shown === "done" && this.lastShown !== "done" && this.phase !== "gone") {
      this.setPhase("shown", { ms: DONE_LAYER_MS, next: "fading" });
    } else if (shown !== "done" && this.phase === "shown") {
      this.setPhase(null);
    }
    this.lastShown = shown;
  }

  private laneEnding(): KeywordAlertsState["laneEnding"] {
    const end = this.k?.last_end;
    if (!end || end.id === this.timedOutEndId) return null;
    const remainingMs = ENDING_LINE_MS - Math.max(0, end.age_s ?? 0) * 1000;
    if (!(remainingMs > 0)) return null;
    return { id: end.id, line: end.line, tone: end.outcome, remainingMs };
  }

  private armLaneTimer(): void {
    const lane = this.laneEnding();
    if (!lane || lane.id === this.laneTimerFor) return;
    if (this.laneTimer !== null) this.timers.clearTimeout(this.laneTimer);
    this.laneTimerFor = lane.id;
    this.laneTimer = this.timers.setTimeout(() => {
      this.laneTimer = null;
      this.timedOutEndId = lane.id;
      this.emit();
    }, lane.remainingMs);
  }

  private build(): KeywordAlertsState {
    const k = this.k;
    let update: KeywordAlertsState["update"] = null;
    let menu: KeywordAlertsState["menu"] = null;
    if (k) {
      const busy = this.pending !== null || k.updating === true;
      const offered = k.layout === "legacy" || busy || k.dead === true;
      const done = k.layout === "keyed" && !busy && k.dead !== true;
      let outcome: KeywordOutcome | null = null;
      if (!busy) {
        if (this.errorLine) outcome = { line: this.errorLine.line, tone: "failed" };
        else if (needsKeywordUpdate(k) && k.last_end && k.last_end.outcome !== "done") {
          outcome = { line: k.last_end.line, tone: k.last_end.outcome };
        }
      }
      update = { offered, busy, done, outcome };
      menu = { show: (this.ignoreMode === "permanent" || k.ignored === true) && offered, busy, done, outcome };
    }
    const shown = this.shownLayer();
    return {
      listHeld: !this.settled,
      alert: this.phase === "gone" ? null : shown,
      alertExit: this.phase === null || this.phase === "gone" ? null : this.phase,
      update,
      menu,
      ignoring: this.ignoring,
      laneEnding: this.laneEnding(),
    };
  }

  private emit(): void {
    this.store.setState(this.build());
  }

  async startUpdate(): Promise<void> {
    const k = this.k;
    if (this.requestRunning || !k || k.updating || this.pending) return;
    this.errorLine = null;
    this.pending = { endId: k.last_end?.id ?? null };
    this.requestRunning = true;
    this.emit();
    const fail = (text: string | null | undefined) => {
      this.pending = null;
      const line = keywordErrorLine(text);
      this.errorLine = line === null ? null : { line, endId: this.k?.last_end?.id ?? null };
    };
    try {
      const env = await this.client.keywordUpdate();
      if (env.success) {
        if (env.data?.state === "keyed") this.pending = null;
      } else {
        fail(env.error);
      }
    } catch (e) {
      fail(e instanceof Error ? e.message : String(e));
    } finally {
      this.requestRunning = false;
      this.emit();
    }
    await this.refresh().catch(() => undefined);
  }

  ignoreForSession(): void {
    if (this.ignoreMode !== null) return;
    this.ignoreMode = "session";
    this.followShownLayer();
    this.emit();
  }

  async ignorePermanently(): Promise<void> {
    if (this.ignoring) return;
    this.ignoring = true;
    this.emit();
    try {
      const env = await this.client.ignoreKeywordUpdate(true);
      if (env.success) this.ignoreMode = "permanent";
    } catch {
      // The alert stays as it was.
    }
    this.ignoring = false;
    this.followShownLayer();
    this.emit();
    await this.refresh().catch(() => undefined);
  }
}
