// The main screen: wires the page's cores and screen hooks to the header,
// sidebar, search bar, results, preview panel, dialogs and toast.

import { useEffect, useRef, useState } from "react";
import type { HostBridge } from "../bridge";
import { focusFacts } from "../lib/focusFacts";
import { scopeLabel, type IndexingProgress } from "../lib/scopeHelpers";
import type { AppServices } from "../hooks/appServices";
import { searchKeys } from "../hooks/searchKeys";
import { useDragImage } from "../hooks/useDragImage";
import { useExampleFileDrop } from "../hooks/useExampleFileDrop";
import { useHeardMarks } from "../hooks/useHeardMarks";
import { useIndexAlerts } from "../hooks/useIndexAlerts";
import { useKeepAlive } from "../hooks/useKeepAlive";
import { useHealthAlerts, type HealthEngineClient, type HealthWatches } from "../hooks/useHealthWatches";
import { useKeyboardDispatch } from "../hooks/useKeyboardDispatch";
import { useLibraryFollow } from "../hooks/useLibraryFollow";
import { useNotice } from "../hooks/useNotice";
import { useRowAudition } from "../hooks/useRowAudition";
import { useRowZoom } from "../hooks/useRowZoom";
import { useSelectionTransfers } from "../hooks/useSelectionTransfers";
import { usePendingScroll, useSessionRecovery } from "../hooks/useSessionRecovery";
import { useSidebarWidth } from "../hooks/useSidebarWidth";
import { useStore } from "../hooks/useStore";
import { useTransferProgress } from "../hooks/useTransferProgress";
import { useUnavailableSources } from "../hooks/useUnavailableSources";
import type { AnalysisSource } from "../services/denseWaveformClient";
import type { KeywordAlerts } from "../services/keywordAlerts";
import type { RemovalNotice } from "../services/libraryService";
import type { RegionExporter } from "../services/regionExporter";
import type { TransferService } from "../services/transferService";
import { AppHeader } from "./AppHeader";
import { HelpDialog } from "./HelpDialog";
import { MainSearchBar } from "./MainSearchBar";
import { MainSidebar } from "./MainSidebar";
import { NoticeToast } from "./NoticeToast";
import { PreferencesDialog } from "./PreferencesDialog";
import { PreviewPanel } from "./PreviewPanel";
import { ResultsPane } from "./ResultsPane";
import { StatusLine } from "./StatusLine";
import type { WaveformPlayback } from "./WaveformView";

/** The audition side: engine, analysis, renders and transfers. Absent pieces leave their buttons inert. */
export interface AuditionDeps {
  playback?: WaveformPlayback | null;
  analysis?: AnalysisSource | null;
  exporter?: RegionExporter | null;
  transfers?: TransferService | null;
  /** Tells the host whether surround files play on surround speakers. */
  setSurroundMonitoring?: (enabled: boolean) => void;
  /** The engine's presence and output-device listener, for the health prompts. */
  engine?: HealthEngineClient | null;
  /** Loads the previewed file again; false when none is shown. */
  reloadPreview?: () => boolean;
}

export interface MainScreenProps {
  services: AppServices;
  audition: AuditionDeps;
  bridge: HostBridge;
  keywords: KeywordAlerts;
  removal: RemovalNotice;
  health: HealthWatches;
}

export function MainScreen({ services, audition, bridge, keywords, removal, health }: MainScreenProps) {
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

  const { notice, showNotice } = useNotice();
  const { stopping, stopIndexing } = useLibraryFollow({
    search,
    library,
    status,
    modelReady: lib.modelReady,
    scopeInHistory: prefs.scopeInHistory,
  });
  useKeepAlive(client);
  const sidebar = useSidebarWidth(storage);
  const transfer = useTransferProgress(audition.transfers, showNotice);
  const dragImage = useDragImage(bridge);
  /** Searches by a file's sound, once the sound model is ready. */
  const searchBySound = (path: string) => {
    if (!lib.modelReady) search.blockAudioSearchWhileWarming();
    else search.searchAudioPath(path);
  };
  useExampleFileDrop(bridge, dropZoneRef, searchBySound);
  useEffect(() => audition.setSurroundMonitoring?.(prefs.surroundMonitoring), [audition, prefs.surroundMonitoring]);

  const heard = useHeardMarks(s.query, s.audioFileName);
  const sources = useUnavailableSources();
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
  const recovered = useSessionRecovery({
    search,
    selectedFile: rows.selectedFile,
    selectFile: rows.selectFile,
    heardIds: heard.heard,
    restoreHeard: heard.restoreHeard,
    scrollRef,
    scrollTo: restoredScroll.schedule,
    showNotice,
    ready: true,
  });
  const sets = useSelectionTransfers({
    transfers: audition.transfers,
    storage,
    live: rows.live,
    onProgress: transfer.setProgress,
    showNotice,
  });
  const zoom = useRowZoom(storage, scrollRef);

  useKeyboardDispatch(
    () => ({
      ...focusFacts(document.activeElement as HTMLElement | null, inputRef.current, window.getSelection?.()?.toString() ?? ""),
      ...rows.rowKeys(),
      ...searchKeys(search, s, rememberedBlend),
      dialogOpen: helpOpen || prefsOpen,
      multiCopy: sets.multiCopy,
      multiInsert: sets.multiInsert,
      copyFocused: () => sets.copyRow(rows.focusedFile),
      insertFocused: () => sets.insertRow(rows.focusedFile),
      searchSimilar: () => {
        const row = rows.focusedFile ?? rows.selectedFile;
        if (row) searchBySound(row.file_path);
      },
      toggleHelp: () => setHelpOpen((o) => !o),
      togglePreferences: () => setPrefsOpen((o) => !o),
      stepDensity: zoom.changeDensity,
      toggleFastPreview: () => preferences.togglePreference("fastPreview"),
      clearHeard: heard.clearHeard,
      toggleFavorite: () => {},
    }),
    rows.onKeyUp,
  );

  const { statusAlerts, repairAlert } = useIndexAlerts({ status, client, library, search });
  const healthAlerts = useHealthAlerts(health);
  const scopeText = scopeLabel(s.selectedScope, lib.paths, lib.pathDisplay, new Map(), new Map());
  const selectedFile = rows.selectedFile;

  return (
    <div className="sonvex-app">
      <AppHeader
        canGoBack={s.canGoBack}
        canGoForward={s.canGoForward}
        onBack={() => search.goBack()}
        onForward={() => search.goForward()}
        onHelp={() => setHelpOpen(true)}
        onPreferences={() => setPrefsOpen(true)}
        fileCount={Number(status?.file_count ?? 0)}
      >
        <StatusLine
          isIngesting={status?.is_ingesting === true}
          isStopping={stopping}
          progress={(status?.progress ?? null) as IndexingProgress | null}
          sidecarReady={lib.sidecarReady}
          modelReady={lib.modelReady}
          alerts={[...healthAlerts, ...statusAlerts]}
          repair={repairAlert}
          removal={removalNotice}
          keywordEnding={kw.laneEnding}
          onStop={stopIndexing}
        />
      </AppHeader>

      <div className="sonvex-app-body">
        <MainSidebar
          width={sidebar.width}
          onResizeStart={sidebar.startResize}
          lib={lib}
          selectedScope={s.selectedScope}
          onSelectScope={(scope) => search.setSelectedScope(scope)}
          keywords={keywords}
          kw={kw}
        />
        <div className="sonvex-main-column">
          <MainSearchBar
            s={s}
            search={search}
            modelReady={lib.modelReady}
            pathDisplay={lib.pathDisplay}
            scopeText={scopeText}
            inputRef={inputRef}
            dropZoneRef={dropZoneRef}
            heardCount={heard.heard.size}
            onClearHeard={heard.clearHeard}
            fastPreview={prefs.fastPreview}
            onToggleFastPreview={() => preferences.togglePreference("fastPreview")}
            selectionCount={rows.selectedIds.size}
            transferProgress={transfer.progress}
            transfers={audition.transfers}
            fetchFileBytes={(id) => client.fetchFileStream(id)}
          />
          <ResultsPane
            s={s}
            search={search}
            scopeText={scopeText}
            scrollRef={scrollRef}
            density={zoom.density}
            onStepDensity={zoom.changeDensity}
            list={{
              activeFileId: selectedFile?.id ?? null,
              previewFileId: rows.peekFile?.id ?? null,
              isPlaying: rows.playing,
              focusedIndex: rows.focusedRow,
              libraryPaths: lib.paths,
              pathDisplay: lib.pathDisplay,
              auditionedIds: heard.heard,
              unavailableSources: sources.unavailable,
              selectedIds: rows.selectedIds,
              multiTransferPitchRate: prefs.multiTransferPitchRate,
              transfers: audition.transfers ?? null,
              dragImagePath: dragImage,
              ...rows.listCallbacks,
            }}
          />
        </div>
      </div>

      {selectedFile && (
        <PreviewPanel
          file={selectedFile}
          autoPlay={rows.autoPlay}
          {...recovered.forSelected(selectedFile.id)}
          peekFile={rows.peekFile}
          sourceUnavailable={sources.unavailable.has(selectedFile.id)}
          sourceUnavailableReason={sources.unavailable.get(selectedFile.id) ?? null}
          storage={storage}
          fetchCoarsePeaks={(id) => client.fetchCoarsePeaks(id)}
          playback={audition.playback ?? null}
          analysis={audition.analysis ?? null}
          exporter={audition.exporter ?? null}
          transfers={audition.transfers ?? null}
          dragImagePath={dragImage}
          actionsRef={rows.panel}
          onProgress={heard.playbackProgress}
          onPlayingChange={rows.onPlayingChange}
          onTransportStop={rows.onTransportStop}
          multiCopy={sets.multiCopy}
          multiInsert={sets.multiInsert}
          onNotify={showNotice}
          onUnavailable={sources.markUnavailable}
          onAvailable={sources.markAvailable}
        />
      )}

      {helpOpen && <HelpDialog onClose={() => setHelpOpen(false)} />}
      {prefsOpen && (
        <PreferencesDialog
          values={prefs}
          onToggle={(k) => preferences.togglePreference(k)}
          onClose={() => setPrefsOpen(false)}
        />
      )}
      <NoticeToast notice={notice} />
    </div>
  );
}
