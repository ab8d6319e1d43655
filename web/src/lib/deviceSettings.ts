// The compute-device settings of the search service as the setup screen and
// the library panel show them.

export interface DeviceSettings {
  gpu_name?: string | null;
  active_device: string;
  available_devices: string[];
  available_memory_gb?: number;
  batch_size?: number;
  resource_usage?: number;
}

/** What the screens ask of the search service for the hardware settings. */
export interface DeviceSettingsClient {
  get(): Promise<DeviceSettings | null>;
  put(changes: { device?: string; resource_usage?: number }): Promise<DeviceSettings | null>;
}

const DEVICE_NAMES: Record<string, string> = {
  cpu: "CPU",
  directml: "GPU (DirectML)",
  coreml: "GPU (CoreML)",
  cuda: "GPU (CUDA)",
  mps: "GPU (Metal)",
};

export function deviceLabel(device: string): string {
  return DEVICE_NAMES[device] ?? device;
}

/** The resource share in whole percent (all of it when unknown). */
export function usagePercent(s: DeviceSettings | null): number {
  return Math.round((s?.resource_usage ?? 1) * 100);
}
