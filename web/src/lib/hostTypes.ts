// Minimal shapes of what the page needs from its surroundings. The real host
// bridge and diagnostics logger are wired in by the page shell; the cores here
// only see these injected functions, so tests can hand in fakes.

/** Sends one host command; resolves with its JSON result, rejects with the host's error value. */
export type HostInvoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export type DiagLevel = "TRACE" | "DEBUG" | "INFO" | "WARN" | "ERROR" | "FATAL";

export type DiagFieldValue = string | number | boolean | null;

/** Records one structured diagnostics event; never throws. */
export type RecordEvent = (
  event: string,
  level: DiagLevel,
  fields?: Record<string, DiagFieldValue>,
) => void;

export const noRecord: RecordEvent = () => {};

/** Timer facility, injected so that fake clocks can drive every delay. */
export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const browserTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/** A pause that resolves after `ms` on the given timers. */
export function sleep(timers: Timers, ms: number): Promise<void> {
  return new Promise((resolve) => {
    timers.setTimeout(resolve, ms);
  });
}

/** Key/value storage with the shape of the web view's local storage. */
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** Reads a key, treating any storage failure as "not stored". */
export function readStored(storage: KeyValueStorage | null, key: string): string | null {
  if (!storage) return null;
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

/** Writes a key; a full or refused storage is ignored on purpose. */
export function writeStored(storage: KeyValueStorage | null, key: string, value: string): void {
  if (!storage) return;
  try {
    storage.setItem(key, value);
  } catch {
    // Preferences are best effort.
  }
}
