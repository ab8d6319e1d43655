// The update flow's state machine: when to look for an update (once the
// page is ready, and once more 30 s later when that first look failed),
// consent per offer before a download, download progress published every
// 8 MiB, and the install in its fixed order: keep the models when the new
// version does not carry them, stop the search service for good, install,
// relaunch. A failure after the search service was stopped can only be
// answered by relaunching the current version.

import { hostErrorMessage } from "../bridge/hostErrors";
import { errorClass } from "../bridge/webDiagnostics";
import { browserTimers, noRecord, type HostInvoke, type RecordEvent, type Timers } from "../lib/hostTypes";
import type { Store } from "../lib/store";
import type { DownloadEvent, UpdateOffer, UpdaterPlugin } from "./updaterPlugin";

export type UpdatePhase =
  | "idle"
  | "checking"
  | "upToDate"
  | "available"
  | "downloading"
  | "ready"
  | "installing"
  | "error";

export interface UpdateState {
  phase: UpdatePhase;
  /** The offered version. */
  version: string | null;
  /** The offered release notes. */
  notes: string;
  /** Raised for every new offer; the consent box belongs to one offer. */
  offerId: number;
  downloadedBytes: number;
  totalBytes: number | null;
  error: string | null;
  /** The failure came after the search service was stopped for the install. */
  errorAfterPrepare: boolean;
  /** The application's folder cannot be replaced, so the update cannot install here. */
  installBlocked: boolean;
}

export type CheckOutcome = "available" | "upToDate" | "error";

export const UPDATE_CHECK_TIMEOUT_MS = 10_000;
export const STARTUP_RETRY_MS = 30_000;
export const PROGRESS_STEP_BYTES = 8 * 1024 * 1024;
/** This build installs updates; a development build sets it false. */
export const INSTALL_ENABLED = true;
export const RUNNING_VERSION = "1.0.2";
export const APP_NAME = "Sonvex Ornit";

export const INITIAL_UPDATE_STATE: UpdateState = {
  phase: "idle",
  version: null,
  notes: "",
  offerId: 0,
  downloadedBytes: 0,
  totalBytes: null,
  error: null,
  errorAfterPrepare: false,
  installBlocked: false,
};

type Step = "startup_check" | "check" | "download" | "install" | "relaunch";

/** True when the feed says the offered version keeps its models outside its bundle. */
export function modelsLiveOutside(rawJson: unknown): boolean {
  if (typeof rawJson !== "object" || rawJson === null) return false;
  const platforms = (rawJson as Record<string, unknown>).platforms;
  if (typeof platforms !== "object" || platforms === null) return false;
  return Object.entries(platforms as Record<string, unknown>).some(
    ([key, entry]) =>
      key.startsWith("linux-") &&
      typeof entry === "object" &&
      entry !== null &&
      (entry as Record<string, unknown>).models === "external",
  );
}

export interface UpdateControllerDeps {
  updater: UpdaterPlugin;
  invoke: HostInvoke;
  recordEvent?: RecordEvent;
  timers?: Timers;
  /** The developer console (console.warn by default). */
  log?: (...args: unknown[]) => void;
  installEnabled?: boolean;
}

export class UpdateController implements Store<UpdateState> {
  private state: UpdateState = INITIAL_UPDATE_STATE;
  private readonly listeners = new Set<() => void>();
  private readonly updater: UpdaterPlugin;
  private readonly invoke: HostInvoke;
  private readonly record: RecordEvent;
  private readonly timers: Timers;
  private readonly log: (...args: unknown[]) => void;
  private readonly installEnabled: boolean;
  private offer: UpdateOffer | null = null;
  private consented: UpdateOffer | null = null;
  private received = 0;
  private published = 0;
  private startupChecked = false;
  private retryTimer: unknown = null;
  private disposed = false;

  constructor(deps: UpdateControllerDeps) {
    this.updater = deps.updater;
    this.invoke = deps.invoke;
    this.record = deps.recordEvent ?? noRecord;
    this.timers = deps.timers ?? browserTimers;
    this.log = deps.log ?? ((...args) => console.warn(...args));
    this.installEnabled = deps.installEnabled ?? INSTALL_ENABLED;
  }

  getSnapshot = (): UpdateState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** The page is ready (search service up, a library exists): the first time, the start-up check runs. */
  setReady(ready: boolean): void {
    if (!ready || this.startupChecked || this.disposed) return;
    this.startupChecked = true;
    void this.check(true).then((outcome) => {
      if (outcome !== "error" || this.disposed) return;
      this.retryTimer = this.timers.setTimeout(() => {
        this.retryTimer = null;
        void this.check(true);
      }, STARTUP_RETRY_MS);
    });
  }

  /** A check asked for by the user. */
  checkNow = (): Promise<CheckOutcome> => this.check(false);

  /** Starts the download of the offer held, when the consent box is checked. */
  download = async (consent: boolean): Promise<void> => {
    if (!this.offer) return;
    if (consent !== true) {
      this.log("[sonvex-updater] download refused: the EULA box is not checked");
      return;
    }
    this.consented = this.offer;
    await this.downloadRun();
  };

  installAndRestart = async (): Promise<void> => {
    const offer = this.offer;
    if (!offer || !this.installEnabled) return;
    this.set({ phase: "installing", error: null });
    let prepared = false;
    try {
      if (modelsLiveOutside(offer.rawJson)) await this.invoke("migrate_models_for_update");
      await this.invoke("prepare_for_update");
      prepared = true;
      await offer.install();
      await this.invoke("relaunch_app");
    } catch (error) {
      this.fail("install", error, prepared);
    }
  };

  retry = async (): Promise<void> => {
    if (this.offer && this.consented === this.offer && !this.state.errorAfterPrepare) {
      await this.downloadRun();
      return;
    }
    await this.check(false);
  };

  relaunchApp = async (): Promise<void> => {
    try {
      await this.invoke("relaunch_app");
    } catch (error) {
      this.recordError("relaunch", error, true);
      this.log("[sonvex-updater] relaunch failed:", error);
    }
  };

  /** The dialog closed: settled answers go back to rest, a recoverable error to the offer. */
  dismiss = (): void => {
    const s = this.state;
    if (s.phase === "upToDate" || s.phase === "checking") {
      this.set({ phase: "idle" }, false);
    } else if (s.phase === "error" && !s.errorAfterPrepare) {
      this.set({ phase: this.offer ? "available" : "idle", error: null }, false);
    }
  };

  dispose(): void {
    this.disposed = true;
    if (this.retryTimer !== null) this.timers.clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }

  private async check(startup: boolean): Promise<CheckOutcome> {
    if (startup && this.offer) return "available";
    if (!startup) this.set({ phase: "checking", error: null, errorAfterPrepare: false });
    try {
      const offer = await this.updater.check(UPDATE_CHECK_TIMEOUT_MS);
      if (!offer) {
        this.set({ phase: startup ? "idle" : "upToDate" });
        return "upToDate";
      }
      const previous = this.offer;
      if (previous) previous.close().catch(() => {});
      this.offer = offer;
      this.set({
        phase: "available",
        version: offer.version,
        notes: offer.body ?? "",
        error: null,
        offerId: this.state.offerId + 1,
        installBlocked: offer.installBlocked,
      });
      return "available";
    } catch (error) {
      this.recordError(startup ? "startup_check" : "check", error, false);
      if (startup) {
        this.log("[sonvex-updater] startup check failed:", error);
      } else {
        this.set({ phase: "error", error: hostErrorMessage(error), errorAfterPrepare: false });
      }
      return "error";
    }
  }

  private async downloadRun(): Promise<void> {
    const offer = this.offer;
    if (!offer) return;
    if (this.consented !== offer) {
      this.log("[sonvex-updater] download refused: the EULA was not accepted for this update");
      return;
    }
    this.received = 0;
    this.published = 0;
    this.set({ phase: "downloading", downloadedBytes: 0, totalBytes: null, error: null });
    try {
      await offer.download((event) => this.onProgress(event));
      this.set({ phase: "ready", downloadedBytes: this.received });
    } catch (error) {
      this.fail("download", error, false);
    }
  }

  private onProgress(event: DownloadEvent): void {
    if (event.event === "Started") {
      this.set({ totalBytes: event.data.contentLength ?? null });
    } else if (event.event === "Progress") {
      this.received += event.data.chunkLength;
      if (this.received - this.published >= PROGRESS_STEP_BYTES) {
        this.published = this.received;
        this.set({ downloadedBytes: this.received });
      }
    } else if (event.event === "Finished") {
      this.published = this.received;
      this.set({ downloadedBytes: this.received });
    }
  }

  private fail(step: Step, error: unknown, afterPrepare: boolean): void {
    this.recordError(step, error, afterPrepare);
    this.set({ phase: "error", error: hostErrorMessage(error), errorAfterPrepare: afterPrepare });
  }

  private recordError(step: Step, error: unknown, afterPrepare: boolean): void {
    this.record("updater.error", "ERROR", {
      phase: step,
      error_class: errorClass(error),
      after_prepare: afterPrepare,
    });
  }

  /** Applies a change; a change of phase is recorded unless `recordPhase` is false. */
  private set(patch: Partial<UpdateState>, recordPhase = true): void {
    this.state = { ...this.state, ...patch };
    if (patch.phase !== undefined && recordPhase) this.record("updater.phase", "INFO", { phase: patch.phase });
    for (const listener of [...this.listeners]) listener();
  }
}

/** The root's update-button click opens the dialog in these states; otherwise it checks. */
export function buttonOpensDialog(state: UpdateState): boolean {
  return (
    state.phase === "available" ||
    state.phase === "downloading" ||
    state.phase === "ready" ||
    state.phase === "installing" ||
    (state.phase === "error" && state.errorAfterPrepare)
  );
}
