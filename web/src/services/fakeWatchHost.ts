// Test double of the host as the health watches see it: the test sends the
// events and answers the commands.

import type { WatchHost } from "./outputBlockWatch";

/** A host whose events the test sends and whose commands it answers. */
export function fakeWatchHost(answers: Record<string, (args?: Record<string, unknown>) => unknown> = {}, insideHost = true) {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const host: WatchHost = {
    insideHost,
    invoke: (<T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push({ cmd, args });
      const answer = answers[cmd];
      if (!answer) return Promise.reject(`unknown command ${cmd}`);
      try {
        return Promise.resolve(answer(args)) as Promise<T>;
      } catch (e) {
        return Promise.reject(e);
      }
    }) as WatchHost["invoke"],
    subscribe: (event, handler) => {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler as (p: unknown) => void);
      return () => set.delete(handler as (p: unknown) => void);
    },
  };
  const emit = (event: string, payload: unknown) => [...(listeners.get(event) ?? [])].forEach((h) => h(payload));
  const listening = (event: string) => listeners.get(event)?.size ?? 0;
  return { host, calls, emit, listening };
}

