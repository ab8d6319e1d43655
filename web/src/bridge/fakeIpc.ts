// A stand-in for the host's injected bridge, for tests of this folder and of
// the modules built on it. Commands are answered by handlers; what a handler
// returns resolves the call, what it throws rejects it. Arguments are recorded
// after a JSON round trip, so tests see what would actually reach the host.

import type { HostEvent, IpcChannel, SonvexIpc, UnlistenFn } from "./ipc";

export type FakeHandler = (args: Record<string, unknown>) => unknown;

export interface FakeCall {
  cmd: string;
  /** The arguments as the host would decode them. */
  wire: Record<string, unknown>;
  /** The arguments as passed, channels included. */
  args: Record<string, unknown>;
}

export interface FakeIpc extends SonvexIpc {
  calls: FakeCall[];
  channels: IpcChannel[];
  handlers: Record<string, FakeHandler>;
  /** Active subscriptions per event name. */
  listenerCount(event: string): number;
}

export function createFakeIpc(handlers: Record<string, FakeHandler> = {}): FakeIpc {
  const listeners = new Map<string, Set<(event: HostEvent<unknown>) => void>>();
  const calls: FakeCall[] = [];
  const channels: IpcChannel[] = [];
  let nextChannelId = 1;

  class FakeChannel<T> implements IpcChannel<T> {
    readonly id = nextChannelId++;
    onmessage: (message: T) => void;

    constructor(onmessage?: (message: T) => void) {
      this.onmessage = onmessage ?? (() => {});
      channels.push(this as IpcChannel<unknown> as IpcChannel);
    }

    toJSON(): unknown {
      return { __channel__: this.id };
    }
  }

  const fake: FakeIpc = {
    calls,
    channels,
    handlers,
    invoke(cmd, args = {}) {
      calls.push({ cmd, args, wire: JSON.parse(JSON.stringify(args)) });
      const handler = fake.handlers[cmd];
      if (!handler) return Promise.reject(`unknown command ${cmd}`);
      try {
        return Promise.resolve(handler(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen<T>(event: string, handler: (event: HostEvent<T>) => void): Promise<UnlistenFn> {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      const entry = handler as (event: HostEvent<unknown>) => void;
      set.add(entry);
      return Promise.resolve(() => {
        set.delete(entry);
      });
    },
    Channel: FakeChannel,
    __emit(name, payload) {
      for (const handler of [...(listeners.get(name) ?? [])]) handler({ event: name, payload });
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
  };
  return fake;
}
