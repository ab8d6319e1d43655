// The bridge object the host injects into the page at document start, as the
// page sees it. The host's injected script defines it as a frozen
// `window.__SONVEX_IPC__`; this file is the contract both sides build against.
//
// Wire format (owned by the host's injected script, listed here so both sides
// agree): a command travels as `POST sonvex://localhost/__ipc/<command>` with
// the JSON-encoded argument object as body; host events reach the page by the
// host evaluating `window.__SONVEX_IPC__.__emit(name, payload)`.

/** Name of the global under which the host injects its bridge. */
export const BRIDGE_GLOBAL = "__SONVEX_IPC__";

/** Ends one event subscription. Calling it twice is harmless. */
export type UnlistenFn = () => void;

/** What an event subscriber receives: the event's name and its JSON payload. */
export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
}

/**
 * Error value of a failed command. Most commands fail with a plain text; the
 * audio load and region render commands fail with a {code, message} object.
 */
export interface CodedHostError {
  code: string;
  message: string;
}

export type HostErrorValue = string | CodedHostError;

/**
 * A callback channel: passed as a command argument so the host can send
 * progress messages back to the page (drag-out events, update download
 * progress). Its JSON form, produced by `toJSON`, is the reference the host
 * resolves; messages arrive in order on `onmessage`.
 */
export interface IpcChannel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  toJSON(): unknown;
}

export interface IpcChannelConstructor {
  new <T = unknown>(onmessage?: (message: T) => void): IpcChannel<T>;
}

/** The injected bridge object. */
export interface SonvexIpc {
  /**
   * Sends one command. Resolves with the command's JSON result, or with an
   * ArrayBuffer when the command answers raw bytes; rejects with the host's
   * error value (`HostErrorValue`).
   */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /**
   * Subscribes to a host event from any emitter. Handlers of one event are
   * called in emission order. Resolves with the function that ends the
   * subscription.
   */
  listen<T = unknown>(event: string, handler: (event: HostEvent<T>) => void): Promise<UnlistenFn>;
  /** Constructor of callback channels. */
  readonly Channel: IpcChannelConstructor;
  /** Entry point the host evaluates to deliver an event; not for page code. */
  __emit(name: string, payload: unknown): void;
}

declare global {
  interface Window {
    __SONVEX_IPC__?: SonvexIpc;
  }
}

/**
 * The injected bridge, or null when the page does not run inside the host
 * (a plain browser during development, or a test). Only the two members every
 * caller needs are checked: a half-defined object counts as absent.
 */
export function readInjectedBridge(scope: object = globalThis): SonvexIpc | null {
  const candidate: unknown = (scope as Record<string, unknown>)[BRIDGE_GLOBAL];
  if (typeof candidate !== "object" || candidate === null) return null;
  const bridge = candidate as Partial<SonvexIpc>;
  if (typeof bridge.invoke !== "function" || typeof bridge.listen !== "function") return null;
  return bridge as SonvexIpc;
}
