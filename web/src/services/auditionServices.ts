// The page-wide instances of the audition services, bound to the host
// bridge, the web diagnostics logger and the page's local storage. Created
// on first use so that tests and screens that never audition pay nothing.

import { hostBridge } from "../bridge/pageBridge";
import { recordEvent } from "../bridge/pageDiagnostics";
import { startDrag } from "../bridge/pluginCommands";
import type { KeyValueStorage } from "../lib/hostTypes";
import { createNativePlaybackClient, type HostSubscribe, type NativePlaybackClient } from "./nativePlayback";
import { createRegionExporter, type RegionExporter } from "./regionExporter";
import { createTransferService, type TransferService } from "./transferService";

const subscribe: HostSubscribe = (event, handler, onFailed) =>
  hostBridge.subscribe(event, (e) => handler(e.payload as never), onFailed);

function pageStorage(): KeyValueStorage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

let playback: NativePlaybackClient | null = null;
let exporter: RegionExporter | null = null;
let transfers: TransferService | null = null;

export function nativePlayback(): NativePlaybackClient {
  playback ??= createNativePlaybackClient({ invoke: hostBridge.invoke, subscribe, recordEvent });
  return playback;
}

export function regionExporter(): RegionExporter {
  exporter ??= createRegionExporter({ invoke: hostBridge.invoke, recordEvent });
  return exporter;
}

export function transferService(): TransferService {
  transfers ??= createTransferService({
    invoke: hostBridge.invoke,
    exporter: regionExporter(),
    storage: pageStorage(),
    nativeDrag: (request, onEvent) => startDrag(hostBridge, request, onEvent),
  });
  return transfers;
}

// While a waveform view exists it registers how to reload it; the engine
// health prompts use this to retry.
let reloadHook: (() => void) | null = null;

export function registerPreviewReload(reload: () => void): () => void {
  reloadHook = reload;
  return () => {
    if (reloadHook === reload) reloadHook = null;
  };
}

/** Reloads the current preview; false when no view is shown. */
export function reloadPreview(): boolean {
  if (!reloadHook) return false;
  reloadHook();
  return true;
}
