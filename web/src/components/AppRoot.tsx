// The one top-level component: holds the cores every screen shares and
// chooses the screen (start-up fault, starting, first-run setup, main).

import { useEffect, useState } from "react";
import type { HostBridge } from "../bridge";
import { flushEvents as pageFlushEvents, recordEvent as pageRecordEvent } from "../bridge/pageDiagnostics";
import { chooseScreen } from "../lib/appRootRules";
import type { RecordEvent } from "../lib/hostTypes";
import { createAppServices, createKeywordAlerts, type AppServices } from "../hooks/appServices";
import { useDeviceSettingsClient } from "../hooks/useDeviceSettingsClient";
import { useKeepAlive } from "../hooks/useKeepAlive";
import { useRootHealth } from "../hooks/useRootHealth";
import { useRootState } from "../hooks/useRootState";
import { RecoveryContext } from "../hooks/useSessionRecovery";
import { useStore } from "../hooks/useStore";
import { RemovalNotice } from "../services/libraryService";
import type { RecoveryCoordinator } from "../services/recoveryCoordinator";
import { LibrarySetupScreen } from "./LibrarySetupScreen";
import { MainScreen, type AuditionDeps } from "./MainScreen";
import { APP_NAME, StartingScreen } from "./StartingScreen";
import { StartupFaultScreen } from "./StartupFaultScreen";

export type { AuditionDeps };

export interface AppRootProps {
  bridge: HostBridge;
  services?: AppServices;
  audition?: AuditionDeps;
  pickFolder?: () => Promise<string | null>;
  /** Session recovery; by default one over the given bridge. */
  recovery?: RecoveryCoordinator;
  recordEvent?: RecordEvent;
  /** Sends the diagnostics records still queued in the page. */
  flushEvents?: () => void;
}

export function AppRoot(props: AppRootProps) {
  const { bridge, services: given, audition = {}, pickFolder, recordEvent = pageRecordEvent } = props;
  const flushEvents = props.flushEvents ?? pageFlushEvents;
  // What the page recorded goes out first: the window closes soon after the host starts again.
  const relaunch = () => {
    flushEvents();
    return bridge.invoke("relaunch_app");
  };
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
  // From the root's mount, whatever screen shows.
  useKeepAlive(services.client);
  useEffect(() => () => keywords.dispose(), [keywords]);
  useEffect(() => keywords.setStatus(lib.status as never, lib.statusSettled), [keywords, lib.status, lib.statusSettled]);

  const { recovery, fault, health } = useRootHealth({
    bridge,
    engine: audition.engine ?? null,
    reloadPreview: audition.reloadPreview ?? (() => false),
    relaunch,
    recovery: props.recovery,
    recordEvent,
  });

  const device = useDeviceSettingsClient(services.client);
  const screen = chooseScreen({
    faultKnown: fault !== null,
    sidecarReady: lib.sidecarReady,
    status: lib.status,
    paths: lib.paths,
  });
  // Kept here, above the screen switch, so a detour through another screen keeps it.
  const root = useRootState({
    services,
    bridge,
    audition,
    keywords,
    removal,
    mainShown: screen === "main",
    recovery,
    health,
  });

  let content;
  if (screen === "fault") {
    content = (
      <StartupFaultScreen
        fault={fault!}
        appName={APP_NAME}
        relaunch={relaunch}
        recordEvent={recordEvent}
      />
    );
  } else if (screen === "starting") content = <StartingScreen />;
  else if (screen === "setup") {
    content = (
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
  } else {
    content = <MainScreen root={root} bridge={bridge} audition={audition} keywords={keywords} />;
  }
  return <RecoveryContext.Provider value={recovery}>{content}</RecoveryContext.Provider>;
}
