// The line at the foot of the sidebar: why a folder could not be chosen (with
// the folder and what blocks it, so the blocker can be highlighted and the
// line cleared once the folder may be chosen again), or what a collection or
// library request answered.

import type { Refusal } from "../lib/sidebarRules";
import { createStore, type Store } from "../lib/store";
import type { ScopeEntry } from "../lib/sidecarTypes";

export interface ScopeNoticeValue {
  message: string;
  blocked?: { pair: ScopeEntry; kind: Refusal["kind"]; blocker: ScopeEntry };
}

export class ScopeNotice {
  private readonly store = createStore<ScopeNoticeValue | null>(null);

  readonly subscribe: Store<ScopeNoticeValue | null>["subscribe"] = (l) => this.store.subscribe(l);
  readonly getSnapshot = (): ScopeNoticeValue | null => this.store.getSnapshot();

  readonly show = (message: string): void => this.store.setState({ message });

  readonly refused = (pair: ScopeEntry, refusal: Refusal): void =>
    this.store.setState({ message: refusal.message, blocked: { pair, kind: refusal.kind, blocker: refusal.blocker } });

  readonly clear = (): void => this.store.setState(null);

  /** Clears a refusal as soon as its folder may be chosen; other notices stay. */
  recheck(refusalOf: (pair: ScopeEntry) => Refusal | null): void {
    const v = this.store.getSnapshot();
    if (v?.blocked && !refusalOf(v.blocked.pair)) this.clear();
  }
}
