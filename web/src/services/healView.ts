// The page's view of the models heal: the latest snapshot the host sent with
// "models-heal:state", and the retry and cancel commands. Only inside the host:
// it subscribes first, then asks for the stored snapshot, and keeps that answer
// only when no event came in meanwhile (an event is always newer).

import type { HostBridge } from "../bridge";
import { HOST_EVENTS } from "../bridge/hostEvents";
import { IDLE_HEAL, readHealSnapshot, type HealSnapshot } from "../lib/healStatus";
import { createStore, type Store } from "../lib/store";

export type HealBridge = Pick<HostBridge, "isInsideHost" | "listen" | "invoke">;

export class HealView {
  private readonly bridge: HealBridge;
  private readonly store = createStore<HealSnapshot>(IDLE_HEAL);

  constructor(bridge: HealBridge) {
    this.bridge = bridge;
  }

  readonly subscribe: Store<HealSnapshot>["subscribe"] = (l) => this.store.subscribe(l);
  readonly getSnapshot = (): HealSnapshot => this.store.getSnapshot();

  /** Listens (inside the host only) until the returned teardown is called. */
  start(): () => void {
    if (!this.bridge.isInsideHost()) return () => {};
    let live = true;
    let eventSeen = false;
    let unlisten: (() => void) | null = null;
    const run = async () => {
      try {
        unlisten = await this.bridge.listen<unknown>(HOST_EVENTS.modelsHealState, (e) => {
          const s = readHealSnapshot(e.payload);
          if (!s || !live) return;
          eventSeen = true;
          this.store.setState(s);
        });
      } catch {
        return;
      }
      if (!live) {
        unlisten?.();
        return;
      }
      try {
        const answer = readHealSnapshot(await this.bridge.invoke<unknown>("get_models_heal_state"));
        if (answer && !eventSeen && live) this.store.setState(answer);
      } catch {
        // The idle view stays until the next event.
      }
    };
    void run();
    return () => {
      live = false;
      unlisten?.();
      unlisten = null;
    };
  }

  /** Starts a new heal run; its progress arrives as events. Rejects with the host's text. */
  readonly retry = (): Promise<void> => this.bridge.invoke<void>("retry_models_heal");

  /** Stops the running download; a later retry resumes it. */
  readonly cancel = (): Promise<void> => this.bridge.invoke<void>("cancel_models_heal");
}
