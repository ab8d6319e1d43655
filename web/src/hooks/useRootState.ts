// The state the application root keeps whichever screen shows: the previewed
// and selected rows, the heard marks, the favourites and the library actions,
// the models heal, the sidebar width and row density, the open dialogs and the
// library panel, the toast and the dismissed banners. It lives above the
// screen switch, so leaving the main screen for the setup screen (or a fault)
// and coming back loses none of it.

import { useEffect, useRef, useState } from "react";
import type { HostBridge } from "../bridge";
import type { AuditionDeps } from "../components/MainScreen";
import { modelsUnavailable } from "../lib/healStatus";
import type { KeywordAlerts } from "../services/keywordAlerts";
import type { RemovalNotice } from "../services/libraryService";
import type { RecoveryCoordinator } from "../services/recoveryCoordinator";
import type { AppServices } from "./appServices";
import { useDragImage } from "./useDragImage";
import { useHealView } from "./useHealView";
import type { HealthWatches } from "./useHealthWatches";
import { useHeardMarks } from "./useHeardMarks";
import { useIndexAlerts } from "./useIndexAlerts";
import { useLibraryActions } from "./useLibraryActions";
import { useLibraryFollow } from "./useLibraryFollow";
import { useNotice } from "./useNotice";
import { useRowAudition } from "./useRowAudition";
import { useRowDensity } from "./useRowZoom";
import { useSelectionTransfers } from "./useSelectionTransfers";
import { usePendingScroll, useSessionRecovery } from "./useSessionRecovery";
import { useSidebarWidth } from "./useSidebarWidth";
import { useStore } from "./useStore";
import { useTransferProgress } from "./useTransferProgress";

export interface RootStateInputs {
  services: AppServices;
  bridge: HostBridge;
  audition: AuditionDeps;
  keywords: KeywordAlerts;
  removal: RemovalNotice;
  /** The main screen shows (the listing starts the first time it does). */
  mainShown: boolean;
  recovery: RecoveryCoordinator;
  /** The audio-health watches, whose alerts the status line shows. */
  health: HealthWatches;
}

export function useRootState(inputs: RootStateInputs) {
  const { services, bridge, audition, keywords, removal, mainShown } = inputs;
  const { search, library, preferences, storage, client } = services;
  const lib = useStore(library);
  const s = useStore(search);
  const prefs = useStore(preferences);
  const kw = useStore(keywords);
  const removalNotice = useStore(removal);
  const status = lib.status;
  const inputRef = useRef<HTMLInputElement>(null);
  const dropZoneRef = useRef<HTMLDivElement>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  const rememberedBlend = useRef(0.6);
  const [helpOpen, setHelpOpen] = useState(false);
  const [prefsOpen, setPrefsOpen] = useState(false);
  const [panelOpen, setPanelOpen] = useState(false);
  // The status line's indexing chip, which opens the library panel too.
  const chipRef = useRef<HTMLSpanElement>(null);

  const { notice, showNotice } = useNotice();
  const heal = useHealView(bridge);
  const follow = useLibraryFollow({
    search,
    status,
    modelReady: lib.modelReady,
    modelsUnavailable: modelsUnavailable(heal.snapshot),
    scopeInHistory: prefs.scopeInHistory,
    mainShown,
  });
  const sidebar = useSidebarWidth(storage);
  const transfer = useTransferProgress(audition.transfers, showNotice);
  const dragImage = useDragImage(bridge);
  useEffect(() => audition.setSurroundMonitoring?.(prefs.surroundMonitoring), [audition, prefs.surroundMonitoring]);

  const heard = useHeardMarks(s.query, s.audioFileName);
  const restoredScroll = usePendingScroll(scrollRef, s.resultsGeneration);
  const rows = useRowAudition({
    results: s.results,
    resultsGeneration: s.resultsGeneration,
    resultsGenerationPageSize: s.resultsGenerationPageSize,
    prefs,
    heard,
    scrollRef,
    searchFieldRef: inputRef,
    onTransferProgress: transfer.setProgress,
    onNewResultSet: restoredScroll.onNewResultSet,
  });
  const sets = useSelectionTransfers({
    transfers: audition.transfers,
    storage,
    live: rows.live,
    onProgress: transfer.setProgress,
    showNotice,
  });
  const density = useRowDensity(storage);
  const actions = useLibraryActions({ services, bridge, removal, showNotice, lib, s, live: rows.live });
  // A recovery restore waits for the main screen and the favourites its scope may name.
  const recovered = useSessionRecovery({
    recovery: inputs.recovery,
    search,
    selectedFile: rows.selectedFile,
    selectFile: rows.selectFile,
    heardIds: heard.heard,
    restoreHeard: heard.restoreHeard,
    scrollRef,
    scrollTo: restoredScroll.schedule,
    showNotice,
    ready: mainShown && actions.favorites.loaded,
  });
  const index = useIndexAlerts({
    status,
    client,
    library,
    rescan: (force) => actions.libraryActions.rescan(force),
    heal,
    storage,
  });

  /** Searches by a library file's sound, once the sound model is ready. */
  const searchBySound = (path: string) => {
    if (!lib.modelReady) search.blockAudioSearchWhileWarming();
    else search.searchAudioPath(path);
  };
  /** Searches by the sound of a file given whole (dropped from anywhere), once the sound model is ready. */
  const searchByFile = (file: File) => {
    if (!lib.modelReady) search.blockAudioSearchWhileWarming();
    else search.searchAudioFile(file);
  };

  return {
    services,
    lib,
    s,
    prefs,
    kw,
    removalNotice,
    inputRef,
    dropZoneRef,
    scrollRef,
    rememberedBlend,
    dialogs: { helpOpen, setHelpOpen, prefsOpen, setPrefsOpen, panelOpen, setPanelOpen },
    chipRef,
    notice,
    showNotice,
    follow,
    sidebar,
    transfer,
    dragImage,
    heard,
    rows,
    sets,
    density,
    actions,
    index,
    heal,
    searchBySound,
    searchByFile,
    recovered,
    health: inputs.health,
  };
}

export type RootState = ReturnType<typeof useRootState>;
