// The preview panel's renders ahead of time: the selected region 300 ms
// after its last change (only the newest request may become the ready
// render), the whole file 500 ms after the settings last changed, and the
// check that a ready render is still on disk before it is dragged.

import { browserTimers, type Timers } from "../lib/hostTypes";
import { REGION_RENDER_DELAY_MS, WHOLE_FILE_WARM_DELAY_MS, type RegionRenderPlan } from "../lib/previewSettings";
import { createStore, type Store } from "../lib/store";
import type { RegionExporter, RenderRequest } from "./regionExporter";

export interface ReadyRender {
  key: string;
  path: string;
}

export interface PrerenderState {
  ready: ReadyRender | null;
  /** Paths whose existence check is running. */
  checking: ReadonlySet<string>;
}

type Source = Omit<RenderRequest, "startMs" | "endMs">;

export function createPreviewPrerender(exporter: Pick<RegionExporter, "getRegionRender" | "warmRegionRender" | "fileExists">, timers: Timers = browserTimers) {
  const store = createStore<PrerenderState>({ ready: null, checking: new Set() });
  let requests = 0;
  let regionTimer: unknown = null;
  let warmTimer: unknown = null;
  let last: { plan: RegionRenderPlan; source: Source } | null = null;
  // The running on-disk checks by path; the snapshot's `checking` is their paths.
  const checks = new Map<string, Promise<void>>();

  const publishChecks = () => store.setState((s) => ({ ...s, checking: new Set(checks.keys()) }));
  const setReady = (ready: ReadyRender | null) => store.setState((s) => (s.ready === ready ? s : { ...s, ready }));

  function render(plan: RegionRenderPlan, source: Source): void {
    const mine = ++requests;
    exporter.getRegionRender({ ...source, startMs: plan.startMs, endMs: plan.endMs }).then(
      (path) => {
        if (mine === requests) setReady({ key: plan.key, path });
      },
      () => {
        // Ahead-of-time renders are best effort; the transfer renders again.
      },
    );
  }

  /** Any change of region, file, settings or hold: drop the ready render and plan anew (null: nothing to render). */
  function regionChanged(plan: RegionRenderPlan | null, source: Source): void {
    if (regionTimer !== null) timers.clearTimeout(regionTimer);
    regionTimer = null;
    requests++;
    setReady(null);
    last = plan ? { plan, source } : null;
    if (!plan) return;
    regionTimer = timers.setTimeout(() => {
      regionTimer = null;
      render(plan, source);
    }, REGION_RENDER_DELAY_MS);
  }

  /** Settings changed: warm the whole file 500 ms after the last change when `due`. */
  function wholeFileChanged(due: boolean, source: Source, durationSeconds: number): void {
    if (warmTimer !== null) timers.clearTimeout(warmTimer);
    warmTimer = null;
    if (!due) return;
    const endMs = Math.max(1, Math.round(durationSeconds * 1000));
    warmTimer = timers.setTimeout(() => {
      warmTimer = null;
      exporter.warmRegionRender({ ...source, startMs: 0, endMs });
    }, WHOLE_FILE_WARM_DELAY_MS);
  }

  /**
   * On drag intent and window focus: a ready render deleted behind our back is rendered again.
   * One check per path at a time; a second call while it runs shares its outcome, so a drag that
   * begins before the answer can wait for it.
   */
  function confirmReady(): Promise<void> {
    const ready = store.getSnapshot().ready;
    if (!ready) return Promise.resolve();
    const running = checks.get(ready.path);
    if (running) return running;
    const done = checkOnDisk(ready);
    checks.set(ready.path, done);
    publishChecks();
    return done;
  }

  async function checkOnDisk(ready: ReadyRender): Promise<void> {
    const exists = await exporter.fileExists(ready.path);
    checks.delete(ready.path);
    publishChecks();
    if (exists || store.getSnapshot().ready !== ready) return;
    setReady(null);
    if (last && last.plan.key === ready.key) render(last.plan, last.source);
  }

  function dispose(): void {
    if (regionTimer !== null) timers.clearTimeout(regionTimer);
    if (warmTimer !== null) timers.clearTimeout(warmTimer);
    regionTimer = warmTimer = null;
    requests++;
  }

  const view: Store<PrerenderState> = { getSnapshot: store.getSnapshot, subscribe: store.subscribe };
  return { ...view, regionChanged, wholeFileChanged, confirmReady, dispose };
}
