// Test doubles of the update flow's surroundings: an updater plug-in whose
// checks and downloads the test settles by hand, host commands that record
// their order, and timers the test advances.

import { vi } from "vitest";
import type { HostInvoke, Timers } from "../lib/hostTypes";
import { UpdateController } from "./updateController";
import type { DownloadEvent, UpdateOffer, UpdaterPlugin } from "./updaterPlugin";

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every settled promise run its continuations. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

export interface FakeOffer extends UpdateOffer {
  /** The channel of the running download. */
  emit(event: DownloadEvent): void;
  /** Settles the running download. */
  downloads: Deferred<void>[];
  install: ReturnType<typeof vi.fn>;
  close: ReturnType<typeof vi.fn>;
}

export function fakeOffer(version = "1.0.3", over: Partial<UpdateOffer> = {}): FakeOffer {
  const { install, close, ...rest } = over;
  let channel: ((event: DownloadEvent) => void) | null = null;
  const downloads: Deferred<void>[] = [];
  const offer: FakeOffer = {
    version,
    currentVersion: "1.0.2",
    date: "2025-01-02T03:04:05Z",
    body: "- faster search",
    rawJson: { version, platforms: { "linux-x86_64": { url: "u", signature: "s" } } },
    installBlocked: false,
    download: (onEvent) => {
      channel = onEvent;
      const d = deferred<void>();
      downloads.push(d);
      return d.promise;
    },
    emit: (event) => channel?.(event),
    downloads,
    install: vi.fn(install ?? (() => Promise.resolve())),
    close: vi.fn(close ?? (() => Promise.resolve())),
    ...rest,
  };
  return offer;
}

/** The i-th check (from 0) answers what the test settles `answer(i)` with; until then it waits. */
export function fakeUpdater() {
  const answers: Deferred<UpdateOffer | null>[] = [];
  let calls = 0;
  const answer = (i: number) => (answers[i] ??= deferred<UpdateOffer | null>());
  const updater: UpdaterPlugin & { calls(): number; answer(i: number): Deferred<UpdateOffer | null> } = {
    check: () => answer(calls++).promise,
    calls: () => calls,
    answer,
  };
  return updater;
}

export function manualTimers() {
  let now = 0;
  let next = 1;
  const pending = new Map<number, { at: number; fn: () => void }>();
  const timers: Timers & { advance(ms: number): void; count(): number } = {
    setTimeout: (fn, ms) => {
      const id = next++;
      pending.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimeout: (id) => void pending.delete(id as number),
    advance(ms) {
      now += ms;
      for (const [id, t] of [...pending]) {
        if (t.at <= now) {
          pending.delete(id);
          t.fn();
        }
      }
    },
    count: () => pending.size,
  };
  return timers;
}

/** Host commands answered by handlers (null by default), their order kept in `calls`. */
export function fakeInvoke(handlers: Record<string, () => Promise<unknown>> = {}) {
  const calls: string[] = [];
  const invoke = ((cmd: string) => {
    calls.push(cmd);
    return handlers[cmd] ? handlers[cmd]() : Promise.resolve(null);
  }) as HostInvoke;
  return { invoke, calls, handlers };
}

export function fakeWorld(installEnabled = true) {
  const updater = fakeUpdater();
  const timers = manualTimers();
  const host = fakeInvoke();
  const recordEvent = vi.fn();
  const log = vi.fn();
  const controller = new UpdateController({
    updater,
    invoke: host.invoke,
    recordEvent,
    timers,
    log,
    installEnabled,
  });
  return { controller, updater, timers, host, recordEvent, log };
}
