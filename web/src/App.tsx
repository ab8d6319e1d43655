import { useMemo } from "react";
import { hostBridge, type HostBridge } from "./bridge";
import { AppRoot, type AuditionDeps } from "./components/AppRoot";
import type { AppServices } from "./hooks/appServices";
import { nativePlayback, regionExporter, reloadPreview, transferService } from "./services/auditionServices";
import type { AnalysisProgressEvent, AnalysisSource } from "./services/denseWaveformClient";
import { pageRecovery } from "./services/pageRecovery";

export interface AppProps {
  /** The host bridge; tests hand in their own. */
  bridge?: HostBridge;
  /** Cores built elsewhere (tests); by default the root builds its own from the bridge. */
  services?: AppServices;
  /** The audition side; by default the page-wide instances when running on the page's own bridge. */
  audition?: AuditionDeps;
}

/** The engine's dense analysis of one source generation, pulled through the bridge. */
export function analysisSource(bridge: HostBridge): AnalysisSource {
  return {
    invoke: (gen, sinceRevision) => bridge.invoke<ArrayBuffer>("native_audio_analysis", { gen, sinceRevision }),
    listen: (handler) =>
      Promise.resolve(bridge.subscribe<AnalysisProgressEvent>("native-audio-analysis", (e) => handler(e.payload))),
  };
}

export function App({ bridge = hostBridge, services, audition }: AppProps) {
  const deps = useMemo<AuditionDeps>(() => {
    if (audition) return audition;
    if (bridge !== hostBridge || !bridge.isInsideHost()) return {};
    return {
      playback: nativePlayback(),
      analysis: analysisSource(bridge),
      exporter: regionExporter(),
      transfers: transferService(),
      setSurroundMonitoring: (enabled) => nativePlayback().setSurroundMonitoring(enabled),
      engine: nativePlayback(),
      reloadPreview,
    };
  }, [bridge, audition]);
  return (
    <AppRoot bridge={bridge} services={services} audition={deps} recovery={bridge === hostBridge ? pageRecovery() : undefined} />
  );
}
