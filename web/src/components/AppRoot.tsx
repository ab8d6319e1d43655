// The one top-level component: holds the cores every screen shares and
// chooses the screen (starting, first-run setup, main).

import { useEffect, useState } from "react";
import type { HostBridge } from "../bridge";
import { chooseScreen } from "../lib/appRootRules";
import { createAppServices, createKeywordAlerts, type AppServices } from "../hooks/appServices";
import { useDeviceSettingsClient } from "../hooks/useDeviceSettingsClient";
import { useRootState } from "../hooks/useRootState";
import { useStore } from "../hooks/useStore";
import { RemovalNotice } from "../services/libraryService";
import { LibrarySetupScreen } from "./LibrarySetupScreen";
import { MainScreen, type AuditionDeps } from "./MainScreen";
import { StartingScreen } from "./StartingScreen";

export type { AuditionDeps };

export interface AppRootProps {
  bridge: HostBridge;
  services?: AppServices;
  audition?: AuditionDeps;
  pickFolder?: () => Promise<string | null>;
}

export function AppRoot({ bridge, services: given, audition = {}, pickFolder }: AppRootProps) {
  const [services] = useState(() => given ?? createAppServices({ bridge }));
  const lib = useStore(services.library);
  const [keywords] = useState(() => createKeywordAlerts(services));
  // One removal notice for the page; the library removal drives it and the
  // status line shows it.
  const [removal] = useState(() => new RemovalNotice());

  useEffect(() => {
    services.library.start();
    return () => services.library.dispose();
  }, [services]);
  useEffect(() => () => keywords.dispose(), [keywords]);
  useEffect(() => keywords.setStatus(lib.status as never, lib.statusSettled), [keywords, lib.status, lib.statusSettled]);

  const device = useDeviceSettingsClient(services.client);
  const screen = chooseScreen({
    faultKnown: false,
    sidecarReady: lib.sidecarReady,
    status: lib.status,
    paths: lib.paths,
  });
  // Kept here, above the screen switch, so a detour through another screen keeps it.
  const root = useRootState({ services, bridge, audition, keywords, removal, mainShown: screen === "main" });

  if (screen === "starting") return <StartingScreen />;
  if (screen === "setup") {
    return (
      <LibrarySetupScreen
        status={lib.status}
        loading={lib.loading}
        existingPaths={lib.paths}
        onSetup={(paths) => services.library.setupLibrary(paths)}
        pickFolder={
          pickFolder ??
          (() => bridge.invoke<string | null>("plugin:dialog|open", { options: { directory: true, multiple: false } }))
        }
        device={device}
      />
    );
  }
  return <MainScreen root={root} bridge={bridge} audition={audition} keywords={keywords} />;
}
