// Binds a plain core's subscribe/getSnapshot pair to React.

import { useSyncExternalStore } from "react";
import type { Store } from "../lib/store";

export function useStore<T>(store: Store<T>): T {
  return useSyncExternalStore(store.subscribe, store.getSnapshot, store.getSnapshot);
}
