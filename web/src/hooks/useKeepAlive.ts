// Asks the search service's health every 15 s while the page is visible: at
// once when it shows, never while it is hidden.

import { useEffect } from "react";
import type { SidecarClient } from "../services/sidecarClient";

export const KEEP_ALIVE_MS = 15000;

export function useKeepAlive(client: Pick<SidecarClient, "pingHealth">): void {
  useEffect(() => {
    let timer: ReturnType<typeof setInterval> | null = null;
    const start = () => {
      if (timer) return;
      void client.pingHealth();
      timer = setInterval(() => void client.pingHealth(), KEEP_ALIVE_MS);
    };
    const stop = () => {
      if (timer) clearInterval(timer);
      timer = null;
    };
    const onVisibility = () => (document.visibilityState === "hidden" ? stop() : start());
    if (document.visibilityState !== "hidden") start();
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      stop();
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [client]);
}
