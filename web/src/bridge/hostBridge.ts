// The page's typed road to the host: commands, event subscriptions and
// callback channels over the injected bridge. Outside the host (a plain
// browser during development, tests) commands are not sent and subscriptions
// are skipped, so every screen can still render.

import { readInjectedBridge } from "./ipc";
import type { HostEvent, IpcChannel, SonvexIpc, UnlistenFn } from "./ipc";

/** Sends one host command; resolves with its JSON result, rejects with the host's error value. */
export type HostInvoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

/** Rejection of a command the page could not send because it does not run inside the host. */
export class NoBridgeError extends Error {
  readonly command: string;

  constructor(command: string) {
    super(`not running inside the host; command ${command} was not sent`);
    this.name = "NoBridgeError";
    this.command = command;
  }
}

export function isNoBridgeError(value: unknown): value is NoBridgeError {
  return value instanceof NoBridgeError;
}

export interface HostBridge {
  /** True when the page holds the host's bridge object. */
  isInsideHost(): boolean;
  /** Sends a command with a JSON object of arguments (an empty one when none). */
  invoke: HostInvoke;
  /**
   * Subscribes to a host event. Resolves with the unlisten function, or with
   * null outside the host (nothing was subscribed).
   */
  listen<T>(event: string, handler: (event: HostEvent<T>) => void): Promise<UnlistenFn | null>;
  /**
   * Subscribes and hands back a teardown at once, for owners that may be torn
   * down before the host confirmed the subscription: a teardown that comes
   * first ends the subscription as soon as its unlisten function arrives, and
   * no event reaches the handler after the teardown. Outside the host it
   * subscribes to nothing.
   */
  subscribe<T>(
    event: string,
    handler: (event: HostEvent<T>) => void,
    onFailed?: (error: unknown) => void,
  ): UnlistenFn;
  /** A callback channel to pass as a command argument; null outside the host. */
  createChannel<T>(onmessage: (message: T) => void): IpcChannel<T> | null;
}

/** Calls `fn` and turns a synchronous throw into a rejected promise. */
function promiseOf<T>(fn: () => Promise<T> | T): Promise<T> {
  try {
    return Promise.resolve(fn());
  } catch (error) {
    return Promise.reject(error);
  }
}

function callQuietly(fn: UnlistenFn): void {
  try {
    fn();
  } catch {
    // The subscription is gone either way; nothing useful to report.
  }
}

/**
 * Builds the wrapper over a bridge source. The source is read on every call:
 * the host defines the object before any page script runs, and reading late
 * lets tests swap it.
 */
export function createHostBridge(
  source: () => SonvexIpc | null = () => readInjectedBridge(),
): HostBridge {
  const invoke: HostInvoke = <T>(cmd: string, args: Record<string, unknown> = {}) => {
    const ipc = source();
    if (!ipc) return Promise.reject(new NoBridgeError(cmd));
    return promiseOf(() => ipc.invoke(cmd, args)) as Promise<T>;
  };

  function listen<T>(
    event: string,
    handler: (event: HostEvent<T>) => void,
  ): Promise<UnlistenFn | null> {
    const ipc = source();
    if (!ipc) return Promise.resolve(null);
    return promiseOf(() => ipc.listen<T>(event, handler));
  }

  function subscribe<T>(
    event: string,
    handler: (event: HostEvent<T>) => void,
    onFailed?: (error: unknown) => void,
  ): UnlistenFn {
    const ipc = source();
    if (!ipc) return () => {};
    let tornDown = false;
    let unlisten: UnlistenFn | null = null;
    const guarded = (hostEvent: HostEvent<T>) => {
      if (!tornDown) handler(hostEvent);
    };
    promiseOf(() => ipc.listen<T>(event, guarded)).then(
      (fn) => {
        if (tornDown) callQuietly(fn);
        else unlisten = fn;
      },
      (error) => {
        if (!tornDown && onFailed) onFailed(error);
      },
    );
    return () => {
      if (tornDown) return;
      tornDown = true;
      if (unlisten) callQuietly(unlisten);
      unlisten = null;
    };
  }

  function createChannel<T>(onmessage: (message: T) => void): IpcChannel<T> | null {
    const ipc = source();
    if (!ipc) return null;
    return new ipc.Channel<T>(onmessage);
  }

  return {
    isInsideHost: () => source() !== null,
    invoke,
    listen,
    subscribe,
    createChannel,
  };
}
