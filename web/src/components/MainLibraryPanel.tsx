// The library management panel bound to the root: its open flag, the library
// service and action layer, the keyword update, the device settings and the
// host's save dialog and bundle export.

import { useMemo } from "react";
import type { HostBridge } from "../bridge";
import { pickFolder, pickSavePath } from "../bridge/pluginCommands";
import { useDeviceSettingsClient } from "../hooks/useDeviceSettingsClient";
import type { RootState } from "../hooks/useRootState";
import type { KeywordAlerts } from "../services/keywordAlerts";
import { setAsideLibraries } from "../lib/libraryPanelRules";
import { indexedFileCount } from "../services/libraryService";
import { LibraryPanel, type LibraryPanelOps } from "./LibraryPanel";
import type { DiagnosticsHost } from "./LibraryPanelSections";

export interface MainLibraryPanelProps {
  root: RootState;
  bridge: HostBridge;
  keywords: KeywordAlerts;
}

export function MainLibraryPanel({ root, bridge, keywords }: MainLibraryPanelProps) {
  const { lib, kw, actions, dialogs, follow } = root;
  const { library, client } = root.services;
  const libraries = actions.libraryActions;
  const status = lib.status;
  const device = useDeviceSettingsClient(client);
  const ops = useMemo<LibraryPanelOps>(
    () => ({
      addLibrary: (path) => library.addLibrary(path),
      removeLibrary: libraries.removeLibrary,
      rescan: libraries.rescan,
      stop: () => library.stopIngest(),
      locate: libraries.locate,
      forceLast: libraries.forceLast,
      setIgnored: libraries.setIgnored,
      setEnabled: libraries.setEnabled,
    }),
    [library, libraries],
  );
  const diagnostics = useMemo<DiagnosticsHost>(
    () => ({
      pickSavePath: (options) => pickSavePath(bridge.invoke, options),
      exportBundle: (dest, includeNames) => bridge.invoke<string>("diag_export_bundle", { dest, includeNames }),
    }),
    [bridge],
  );
  const list = (v: unknown): string[] => (Array.isArray(v) ? (v as string[]) : []);
  return (
    <LibraryPanel
      fileCount={indexedFileCount(status)}
      isIngesting={status?.is_ingesting === true}
      isStopping={follow.stopping}
      onStoppingChange={follow.setStopping}
      open={dialogs.panelOpen}
      onOpenChange={dialogs.setPanelOpen}
      chipRef={root.chipRef}
      paths={lib.paths}
      pathDisplay={lib.pathDisplay}
      offlineRoots={list(status?.offline_roots)}
      ignoredRoots={list(status?.ignored_roots)}
      disabledRoots={list(status?.disabled_roots)}
      setAside={setAsideLibraries(status?.set_aside_libraries)}
      loading={lib.loading}
      keywordUpdate={kw.menu ? { ...kw.menu, onUpdate: () => void keywords.startUpdate() } : null}
      ops={ops}
      device={device}
      pickFolder={() => pickFolder(bridge.invoke)}
      diagnostics={diagnostics}
    />
  );
}
