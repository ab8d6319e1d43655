// The compute-device settings as the setup screen reads and changes them; an
// unsuccessful answer reads as none.

import { useMemo } from "react";
import type { DeviceSettingsClient } from "../components/LibrarySetupScreen";
import type { SidecarClient } from "../services/sidecarClient";

export function useDeviceSettingsClient(client: SidecarClient): DeviceSettingsClient {
  return useMemo<DeviceSettingsClient>(
    () => ({
      get: async () => {
        const env = await client.getDeviceSettings();
        return env.success ? (env.data ?? null) : null;
      },
      put: async (changes) => {
        const env = await client.putDeviceSettings(changes);
        return env.success ? (env.data ?? null) : null;
      },
    }),
    [client],
  );
}
