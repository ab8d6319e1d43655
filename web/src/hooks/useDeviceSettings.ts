// The hardware settings a screen shows: read on demand, changed one at a time.
// A failed read leaves none known (the screen hides them); a failed change
// keeps the previous settings.

import { useCallback, useEffect, useRef, useState } from "react";
import type { DeviceSettings, DeviceSettingsClient } from "../lib/deviceSettings";

export function useDeviceSettings(device: DeviceSettingsClient | undefined) {
  const [settings, setSettings] = useState<DeviceSettings | null>(null);
  const [switching, setSwitching] = useState(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  /** Asks for the settings and takes them when the reply succeeds. */
  const load = useCallback(() => {
    if (!device) return;
    device.get().then(
      (s) => {
        if (live.current && s) setSettings(s);
      },
      () => {
        // Unknown settings stay hidden.
      },
    );
  }, [device]);

  const change = useCallback(
    async (changes: { device?: string; resource_usage?: number }) => {
      if (!device) return;
      setSwitching(changes.device !== undefined);
      try {
        const next = await device.put(changes);
        if (next && live.current) setSettings(next);
      } catch {
        // The previous settings stay.
      } finally {
        if (live.current) setSwitching(false);
      }
    },
    [device],
  );

  return { settings, switching, load, change };
}
