// The models heal's snapshot for the page's life, with its retry and cancel.

import { useEffect, useState } from "react";
import { HealView, type HealBridge } from "../services/healView";
import { useStore } from "./useStore";

export function useHealView(bridge: HealBridge) {
  const [view] = useState(() => new HealView(bridge));
  useEffect(() => view.start(), [view]);
  const snapshot = useStore(view);
  return { snapshot, retry: view.retry, cancel: view.cancel };
}

export type HealViewHandle = ReturnType<typeof useHealView>;
