// Files whose source did not answer, with the reason their rows and the
// preview panel show, and the quiet re-probe that clears them once the
// service can read them again (a disk came back, a library was re-linked).
// At most one probe batch runs at a time, at most every 8 s, 32 files each,
// the files probed longest ago first; files on offline libraries wait.

import { sameRoot } from "../lib/libraryBanners";
import type { ReadabilityVerdict } from "../lib/sidecarTypes";
import { createStore, type Store } from "../lib/store";

export const PROBE_INTERVAL_MS = 8000;
export const PROBE_BATCH = 32;

export type UnavailableReason = "missing" | "unreachable";

export interface UnavailableEntry {
  root: string | null;
  generation: number;
  reason: UnavailableReason;
}

export interface UnavailableSourcesDeps {
  probe(fileId: number): Promise<ReadabilityVerdict>;
  now?: () => number;
}

/**
 * The files to probe next: entries not on an offline library, those probed
 * longest ago (never: 0) first, then in the map's order; at most `max`.
 */
export function probeCandidates(
  entries: ReadonlyMap<number, UnavailableEntry>,
  lastBatch: ReadonlyMap<number, number>,
  offlineRoots: readonly string[],
  max = PROBE_BATCH,
): number[] {
  const list: { id: number; last: number; pos: number }[] = [];
  let pos = 0;
  for (const [id, e] of entries) {
    const offline = e.root !== null && offlineRoots.some((r) => sameRoot(r, e.root!));
    if (!offline) list.push({ id, last: lastBatch.get(id) ?? 0, pos });
    pos++;
  }
  list.sort((a, b) => a.last - b.last || a.pos - b.pos);
  return list.slice(0, max).map((c) => c.id);
}

export class UnavailableSources {
  private readonly deps: UnavailableSourcesDeps;
  private readonly now: () => number;
  private entries = new Map<number, UnavailableEntry>();
  private readonly store = createStore<ReadonlyMap<number, UnavailableReason>>(new Map());
  private generation = 0;
  private batchCounter = 0;
  private readonly lastBatch = new Map<number, number>();
  private lastBatchAt = -Infinity;
  private running = false;

  constructor(deps: UnavailableSourcesDeps) {
    this.deps = deps;
    this.now = deps.now ?? (() => Date.now());
  }

  /** File id → reason, for the results list and the preview panel. */
  readonly subscribe: Store<ReadonlyMap<number, UnavailableReason>>["subscribe"] = (l) => this.store.subscribe(l);
  readonly getSnapshot = () => this.store.getSnapshot();

  private publish(): void {
    const out = new Map<number, UnavailableReason>();
    for (const [id, e] of this.entries) out.set(id, e.reason);
    this.store.setState(out);
  }

  /** The preview could not read a file; marking it again moves it to the end. */
  readonly markUnavailable = (fileId: number, root: string | null, reason: string = "unreachable"): void => {
    this.entries.delete(fileId);
    const why: UnavailableReason = reason === "missing" ? "missing" : "unreachable";
    this.entries.set(fileId, { root, generation: ++this.generation, reason: why });
    this.publish();
  };

  readonly markAvailable = (fileId: number): void => {
    if (!this.entries.delete(fileId)) return;
    this.publish();
  };

  /** Called whenever the library status is replaced; probes one batch when it is time. */
  async reprobe(offlineRoots: readonly string[]): Promise<void> {
    if (this.entries.size === 0 || this.running) return;
    const t = this.now();
    if (t - this.lastBatchAt < PROBE_INTERVAL_MS) return;
    for (const id of [...this.lastBatch.keys()]) if (!this.entries.has(id)) this.lastBatch.delete(id);
    const ids = probeCandidates(this.entries, this.lastBatch, offlineRoots);
    if (ids.length === 0) return;
    const batch = ++this.batchCounter;
    const started = new Map<number, number>();
    for (const id of ids) {
      this.lastBatch.set(id, batch);
      started.set(id, this.entries.get(id)!.generation);
    }
    this.lastBatchAt = t;
    this.running = true;
    try {
      for (const id of ids) {
        let verdict: ReadabilityVerdict;
        try {
          verdict = await this.deps.probe(id);
        } catch {
          continue;
        }
        // A file marked again while its probe ran keeps the newer mark.
        const e = this.entries.get(id);
        if (!e || e.generation !== started.get(id)) continue;
        if (verdict === "readable") {
          this.entries.delete(id);
          this.publish();
        } else if (verdict === "missing" || verdict === "unavailable") {
          const reason = verdict === "missing" ? "missing" : "unreachable";
          if (e.reason !== reason) {
            this.entries.set(id, { ...e, reason });
            this.publish();
          }
        }
      }
    } finally {
      this.running = false;
    }
  }
}
