// Library service: waits for the search service to answer, polls the library
// status, reads the configured library roots, tracks whether the sound model
// is ready, and offers the library operations. Also the removal notice.

import type { UnreadableFiles } from "../lib/appRootRules";
import { browserTimers, noRecord, type RecordEvent, type Timers } from "../lib/hostTypes";
import type { IndexRebuilt } from "../lib/indexRebuilt";
import type { PathDisplay } from "../lib/scopeHelpers";
import { serviceErrorText } from "../lib/serviceErrors";
import type { Readiness, SidecarEnvelope } from "../lib/sidecarTypes";
import { createStore, type Store } from "../lib/store";
import type { LibrarySetupReply } from "./sidecarClient";

export const HEALTH_PROBE_INTERVAL_MS = 1000;
export const STATUS_POLL_INGESTING_MS = 2000;
export const STATUS_POLL_IDLE_MS = 10000;
export const REMOVAL_NOTICE_MS = 6000;

export interface LibraryStatus {
  is_ingesting?: boolean;
  /** Null when the service could not count them. */
  file_count?: number | null;
  library_roots?: string[];
  /** Absent from a service too old to report it. */
  unreadable?: UnreadableFiles | null;
  /** The last time the service set its index aside or rebuilt it, while it runs. */
  index_rebuilt?: IndexRebuilt | null;
  [key: string]: unknown;
}

/** The indexed files the status counts: null when the service could not count them, never 0 for that. */
export function indexedFileCount(status: LibraryStatus | null): number | null {
  return status?.file_count === null ? null : Number(status?.file_count ?? 0);
}

export interface LibraryClient {
  checkReadiness(): Promise<Readiness>;
  libraryStatus(): Promise<SidecarEnvelope<LibraryStatus>>;
  getLibrarySetup(): Promise<SidecarEnvelope<LibrarySetupReply>>;
  setLibrarySetup(paths: string[]): Promise<SidecarEnvelope<LibrarySetupReply>>;
  removeLibrary(path: string): Promise<SidecarEnvelope<LibrarySetupReply>>;
  rescanLibrary(opts: { force?: boolean; paths?: string[] }): Promise<SidecarEnvelope<unknown>>;
  stopIndexing(): Promise<SidecarEnvelope<unknown>>;
}

export interface LibraryServiceState {
  status: LibraryStatus | null;
  statusSettled: boolean;
  paths: string[];
  pathDisplay: PathDisplay;
  loading: boolean;
  sidecarReady: boolean;
  modelReady: boolean;
}

export interface LibraryServiceDeps {
  client: LibraryClient;
  timers?: Timers;
  /** The platform's display separator. */
  sep?: "/" | "\\";
}

export class LibraryService {
  private readonly client: LibraryClient;
  private readonly timers: Timers;
  private readonly store;
  private state: LibraryServiceState;
  private probeTimer: unknown = null;
  private pollTimer: unknown = null;
  private pollIngesting = false;
  private busy = 0;
  private stopped = false;
  private damageRefresh: Promise<void> | null = null;

  constructor(deps: LibraryServiceDeps) {
    this.client = deps.client;
    this.timers = deps.timers ?? browserTimers;
    this.state = {
      status: null,
      statusSettled: false,
      paths: [],
      pathDisplay: { sourcePaths: {}, sep: deps.sep ?? "/" },
      loading: false,
      sidecarReady: false,
      modelReady: false,
    };
    this.store = createStore<LibraryServiceState>(this.state);
  }

  readonly subscribe: Store<LibraryServiceState>["subscribe"] = (l) => this.store.subscribe(l);
  readonly getSnapshot = (): LibraryServiceState => this.store.getSnapshot();

  private set(patch: Partial<LibraryServiceState>): void {
    this.state = { ...this.state, ...patch };
    this.store.setState(this.state);
  }

  /** Starts probing the service and polling the status; call once at mount. */
  start(): void {
    this.stopped = false;
    void this.probe();
    this.armPoll();
  }

  dispose(): void {
    this.stopped = true;
    if (this.probeTimer !== null) this.timers.clearTimeout(this.probeTimer);
    if (this.pollTimer !== null) this.timers.clearTimeout(this.pollTimer);
    this.probeTimer = this.pollTimer = null;
  }

  private scheduleProbe(): void {
    if (this.stopped) return;
    this.probeTimer = this.timers.setTimeout(() => {
      this.probeTimer = null;
      void this.probe();
    }, HEALTH_PROBE_INTERVAL_MS);
  }

  private async probe(): Promise<void> {
    const r = await this.client.checkReadiness();
    if (this.stopped) return;
    if (!r.reachable) {
      this.scheduleProbe();
      return;
    }
    const first = !this.state.sidecarReady;
    this.set({ sidecarReady: true, modelReady: r.modelReady });
    if (first) await this.refresh();
    if (!r.modelReady) this.scheduleProbe();
  }

  private armPoll(): void {
    if (this.pollTimer !== null) this.timers.clearTimeout(this.pollTimer);
    this.pollTimer = null;
    if (this.stopped) return;
    this.pollIngesting = this.state.status?.is_ingesting === true;
    this.pollTimer = this.timers.setTimeout(
      () => {
        this.pollTimer = null;
        void this.refresh();
        this.armPoll();
      },
      this.pollIngesting ? STATUS_POLL_INGESTING_MS : STATUS_POLL_IDLE_MS,
    );
  }

  private takeSetup(data: LibrarySetupReply | undefined): void {
    if (!data) return;
    const patch: Partial<LibraryServiceState> = { paths: Array.isArray(data.paths) ? data.paths : [] };
    const sources = data.source_paths ?? {};
    if (JSON.stringify(sources) !== JSON.stringify(this.state.pathDisplay.sourcePaths)) {
      patch.pathDisplay = { ...this.state.pathDisplay, sourcePaths: sources };
    }
    this.set(patch);
  }

  /**
   * A reply said the index is damaged: the status is read at once, so the damage shows as soon as
   * the service knows it, not at the next poll. Once the status says so, nothing more is asked.
   */
  indexDamageMet(): void {
    const integrity = this.state.status?.index_integrity as { status?: unknown } | null | undefined;
    if (this.stopped || this.damageRefresh || integrity?.status === "damaged") return;
    this.damageRefresh = this.refresh().finally(() => {
      this.damageRefresh = null;
    });
  }

  /** Reads status, setup and health; failures end it quietly and keep the last good values. */
  async refresh(): Promise<void> {
    const afterReachable = this.state.sidecarReady;
    try {
      try {
        const env = await this.client.libraryStatus();
        if (env.success && env.data) {
          this.set({ status: env.data });
          if ((env.data.is_ingesting === true) !== this.pollIngesting && !this.stopped) this.armPoll();
        }
      } finally {
        if (afterReachable && !this.state.statusSettled) this.set({ statusSettled: true });
      }
      const setup = await this.client.getLibrarySetup();
      if (setup.success) this.takeSetup(setup.data);
      const r = await this.client.checkReadiness();
      if (r.reachable) this.set({ modelReady: r.modelReady });
    } catch {
      // The poll tries again; the last good values stay.
    }
  }

  private async operation<T>(fn: () => Promise<T>): Promise<T> {
    this.busy++;
    this.set({ loading: true });
    try {
      return await fn();
    } finally {
      this.busy--;
      if (this.busy === 0) this.set({ loading: false });
    }
  }

  /** Adds the given folders to the configured libraries (the first-run screen's choice). */
  setupLibrary(paths: string[]): Promise<void> {
    return this.addRoots(paths, "Failed to set up library");
  }

  addLibrary(path: string): Promise<void> {
    return this.addRoots([path], "Failed to add library");
  }

  /**
   * The service takes the complete list, and drops whatever it is not sent. So the list is read
   * afresh right before it is sent: the one this page last read may be empty or old (a read that
   * failed, another change since), and sending it would remove libraries the user still has.
   */
  private addRoots(added: string[], failed: string): Promise<void> {
    return this.operation(async () => {
      const current = await answered(() => this.client.getLibrarySetup(), failed);
      const configured = Array.isArray(current.data?.paths) ? current.data.paths : [];
      const paths = [...configured, ...added.filter((p) => !configured.includes(p))];
      const env = await answered(() => this.client.setLibrarySetup(paths), failed);
      this.takeSetup(env.data);
      await this.refresh();
    });
  }

  /** Removes a library from the index; answers how many files left it. */
  removeLibrary(path: string): Promise<number> {
    return this.operation(async () => {
      const env = await answered(() => this.client.removeLibrary(path), "Failed to remove library");
      this.takeSetup(env.data);
      await this.refresh();
      return env.data?.removed_files ?? 0;
    });
  }

  /** Starts a re-scan (all libraries, or the given ones); throws the service's error when it refuses. */
  rescan(force = false, paths?: string[]): Promise<void> {
    return this.operation(async () => {
      const env = await this.client.rescanLibrary(paths ? { force, paths } : { force });
      if (!env.success) throw new Error(serviceErrorText(env.error) || "Failed to start indexing");
      await this.refresh();
    });
  }

  /** Asks indexing to stop after its current batch; answers the error text, or null. */
  async stopIngest(): Promise<string | null> {
    try {
      const env = await this.client.stopIndexing();
      return env.success ? null : serviceErrorText(env.error) || "Failed to stop indexing";
    } catch (e) {
      return e instanceof Error && e.message ? e.message : "Failed to stop indexing";
    }
  }
}

/**
 * A library change the service accepted, or an error with the user's text: the
 * service's own sentence when it refused, the fixed `failed` text when it did not
 * answer (a network failure's own words mean nothing to the user).
 */
async function answered<T extends { success: boolean; error?: string | null }>(
  call: () => Promise<T>,
  failed: string,
): Promise<T> {
  let env: T;
  try {
    env = await call();
  } catch {
    throw new Error(failed);
  }
  if (!env.success) throw new Error(serviceErrorText(env.error) || failed);
  return env;
}

// ---------------------------------------------------------------------------
// Removal notice

export interface RemovalNoticeValue {
  phase: "removing" | "done";
  parts: { lead: string; name: string; tail: string | null };
}

/** The closing words of a finished removal. */
export function removalTail(removedFiles: number, locale?: string): string {
  const n = Math.max(0, Math.trunc(Number.isFinite(removedFiles) ? removedFiles : 0));
  if (n === 0) return "- it had no indexed files.";
  const count = n === 1 ? "1 file" : `${new Intl.NumberFormat(locale).format(n)} files`;
  return `- ${count} left the index.`;
}

export class RemovalNotice {
  private readonly timers: Timers;
  private readonly record: RecordEvent;
  private readonly store = createStore<RemovalNoticeValue | null>(null);
  private clearTimer: unknown = null;
  private readonly locale: string | undefined;

  constructor(deps: { timers?: Timers; recordEvent?: RecordEvent; locale?: string } = {}) {
    this.timers = deps.timers ?? browserTimers;
    this.record = deps.recordEvent ?? noRecord;
    this.locale = deps.locale;
  }

  readonly subscribe: Store<RemovalNoticeValue | null>["subscribe"] = (l) => this.store.subscribe(l);
  readonly getSnapshot = (): RemovalNoticeValue | null => this.store.getSnapshot();

  async run(name: string, remove: () => Promise<number>, followUp: () => Promise<unknown>): Promise<void> {
    if (this.clearTimer !== null) this.timers.clearTimeout(this.clearTimer);
    this.clearTimer = null;
    const quoted = `"${name}"`;
    this.store.setState({ phase: "removing", parts: { lead: "Removing", name: quoted, tail: null } });
    let removed: number;
    try {
      removed = await remove();
    } catch (e) {
      this.store.setState(null);
      throw e;
    }
    this.store.setState({
      phase: "done",
      parts: { lead: "Removed", name: quoted, tail: removalTail(removed, this.locale) },
    });
    this.clearTimer = this.timers.setTimeout(() => {
      this.clearTimer = null;
      this.store.setState(null);
    }, REMOVAL_NOTICE_MS);
    followUp().catch((e: unknown) => {
      try {
        this.record("library.post_remove_refresh_failed", "WARN", {
          error: e instanceof Error ? e.message : String(e),
        });
      } catch {
        // Diagnostics never break the caller.
      }
    });
  }
}

/** The status line shows the notice's parts joined by spaces. */
export function removalNoticeText(v: RemovalNoticeValue): string {
  return [v.parts.lead, v.parts.name, v.parts.tail].filter((p): p is string => !!p).join(" ");
}
