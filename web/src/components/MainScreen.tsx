// The main screen: draws the header (with the library panel), sidebar, search
// bar, results, preview panel, menus, dialogs and toast from the root's state,
// and listens to the keys and window drops while it shows.

import { useState } from "react";
import type { HostBridge } from "../bridge";
import { focusFacts } from "../lib/focusFacts";
import { readFailureText, SERVICE_UNANSWERED_TEXT } from "../lib/serviceErrors";
import { isFavorite, scopeLabel, type IndexingProgress } from "../lib/scopeHelpers";
import type { RootState } from "../hooks/useRootState";
import { searchKeys } from "../hooks/searchKeys";
import { useHealthAlerts, type HealthEngineClient } from "../hooks/useHealthWatches";
import { useKeyboardDispatch } from "../hooks/useKeyboardDispatch";
import { useUpdateFlow } from "../hooks/useUpdateFlow";
import { APP_NAME, INSTALL_ENABLED } from "../services/updateController";
import { useRowZoomPinch, useRowZoomWheel } from "../hooks/useRowZoom";
import { useDragActivity, useWindowDrops } from "../hooks/useWindowDrops";
import type { AnalysisSource } from "../services/denseWaveformClient";
import type { KeywordAlerts } from "../services/keywordAlerts";
import type { RegionExporter } from "../services/regionExporter";
import type { TransferService } from "../services/transferService";
import { AppHeader } from "./AppHeader";
import { HelpDialog } from "./HelpDialog";
import { MainLibraryPanel } from "./MainLibraryPanel";
import { MainSearchBar } from "./MainSearchBar";
import { MainSidebar } from "./MainSidebar";
import { NoticeToast } from "./NoticeToast";
import { PreferencesDialog } from "./PreferencesDialog";
import { PreviewPanel } from "./PreviewPanel";
import { ResultsPane } from "./ResultsPane";
import { RowContextMenu } from "./RowContextMenu";
import { StatusLine } from "./StatusLine";
import { UpdateButton } from "./UpdateButton";
import { UpdateDialog } from "./UpdateDialog";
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
  root: RootState;
  audition: AuditionDeps;
  bridge: HostBridge;
  keywords: KeywordAlerts;
}

export function MainScreen({ root, audition, bridge, keywords }: MainScreenProps) {
  const { services, lib, s, prefs, kw, heard, rows, sets, actions, dialogs, transfer } = root;
  const { search, preferences, storage, client } = services;
  const { inputRef, dropZoneRef, scrollRef, showNotice } = root;
  const update = useUpdateFlow({ bridge, ready: lib.sidecarReady && lib.paths.length > 0, showNotice });
  const status = lib.status;
  const zoom = root.density;
  const fav = actions.favorites;
  const [rowsDragging, setRowsDragging] = useState(false);

  useRowZoomWheel(scrollRef, zoom.changeDensity);
  useRowZoomPinch(bridge, scrollRef, zoom.changeDensity);
  const ownDraggedFiles = (paths: string[]) =>
    audition.transfers?.takeDraggedRows(paths)?.map((r) => r.file_path) ?? null;
  const addFiles = (id: number, files: string[]) =>
    void actions.favoriteActions.addToCollection(id, { files, folders: [] });
  useWindowDrops({
    bridge,
    dropZoneRef,
    libraryRoots: lib.paths,
    searchByLibraryFile: root.searchBySound,
    searchByFile: root.searchByFile,
    ownDraggedFiles,
    addToCollection: addFiles,
  });
  useDragActivity(audition.transfers, setRowsDragging);

  useKeyboardDispatch(
    () => ({
      ...focusFacts(document.activeElement as HTMLElement | null, inputRef.current, window.getSelection?.()?.toString() ?? ""),
      ...rows.rowKeys(),
      ...searchKeys(search, s, root.rememberedBlend),
      dialogOpen: dialogs.helpOpen || dialogs.prefsOpen || update.open,
      multiCopy: sets.multiCopy,
      multiInsert: sets.multiInsert,
      copyFocused: () => sets.copyRow(rows.focusedFile),
      insertFocused: () => sets.insertRow(rows.focusedFile),
      searchSimilar: () => {
        const row = rows.focusedFile ?? rows.selectedFile;
        if (row) root.searchBySound(row.file_path);
      },
      toggleHelp: () => dialogs.setHelpOpen((o) => !o),
      togglePreferences: () => dialogs.setPrefsOpen((o) => !o),
      stepDensity: zoom.changeDensity,
      toggleFastPreview: () => preferences.togglePreference("fastPreview"),
      clearHeard: heard.clearHeard,
      toggleFavorite: () => {
        // The highlighted row when there is one (a click while another file plays only moves the
        // highlight), as copy and insert do; else the file in the panel.
        const row = rows.focusedFile ?? rows.selectedFile;
        if (row) void actions.onToggleFavorite(row);
      },
      excludeScope: () => actions.excludeScope(),
    }),
    rows.onKeyUp,
  );

  const { statusAlerts, repairAlert } = root.index;
  const healthAlerts = useHealthAlerts(root.health);
  const scopeText = scopeLabel(s.selectedScope, lib.paths, lib.pathDisplay, fav.favorites.folders, fav.favorites.collections);
  const selectedFile = rows.selectedFile;

  return (
    <div className="sonvex-app">
      <AppHeader
        canGoBack={s.canGoBack}
        canGoForward={s.canGoForward}
        onBack={() => search.goBack()}
        onForward={() => search.goForward()}
        onHelp={() => dialogs.setHelpOpen(true)}
        onPreferences={() => dialogs.setPrefsOpen(true)}
        updateButton={<UpdateButton state={update.state} onClick={update.onButtonClick} />}
        libraryPanel={<MainLibraryPanel root={root} bridge={bridge} keywords={keywords} />}
      >
        <StatusLine
          isIngesting={status?.is_ingesting === true}
          isStopping={root.follow.stopping}
          progress={(status?.progress ?? null) as IndexingProgress | null}
          sidecarReady={lib.sidecarReady}
          modelReady={lib.modelReady}
          alerts={[...healthAlerts, ...statusAlerts]}
          repair={repairAlert}
          removal={root.removalNotice}
          keywordEnding={kw.laneEnding}
          unreadable={status?.unreadable ?? null}
          heal={root.heal.snapshot}
          onCancelHeal={() => root.heal.cancel().catch((e) => console.error("[models-heal] cancel failed:", e))}
          onIngestClick={() => dialogs.setPanelOpen((o) => !o)}
          chipRef={root.chipRef}
        />
      </AppHeader>

      <div className="sonvex-app-body">
        <MainSidebar
          width={root.sidebar.width}
          onResizeStart={root.sidebar.startResize}
          maxWidth={root.sidebar.maxWidth}
          onResizeKey={root.sidebar.resizeByKey}
          lib={lib}
          selectedScope={s.selectedScope}
          excludedScopes={s.excludedScopes}
          keywords={keywords}
          kw={kw}
          actions={actions}
          rowsDragging={rowsDragging}
          fetchFolders={async () => {
            try {
              const env = await client.libraryFolders<{ path: string; folders: string[] }[]>();
              if (env.success && Array.isArray(env.data?.libraries)) return env.data!.libraries;
              return { unread: readFailureText(env.error, SERVICE_UNANSWERED_TEXT) };
            } catch {
              return { unread: SERVICE_UNANSWERED_TEXT };
            }
          }}
          onPathsDropped={(id, paths) => {
            const files = ownDraggedFiles(paths);
            if (files) addFiles(id, files);
          }}
        />
        <div className="sonvex-main-column">
          <MainSearchBar
            s={s}
            search={search}
            searchByFile={root.searchByFile}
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
              unavailableSources: actions.unavailable,
              favorites: fav.favorites,
              starFailure: fav.starFailure,
              onCloseStarFailure: actions.favoriteActions.clearStarFailure,
              selectedIds: rows.selectedIds,
              multiTransferPitchRate: prefs.multiTransferPitchRate,
              transfers: audition.transfers ?? null,
              dragImagePath: root.dragImage,
              ...rows.listCallbacks,
              onToggleFavorite: actions.onToggleFavorite,
              onRowContextMenu: actions.onRowContextMenu,
            }}
          />
        </div>
      </div>

      {selectedFile && (
        <PreviewPanel
          file={selectedFile}
          autoPlay={rows.autoPlay}
          {...root.recovered.forSelected(selectedFile.id)}
          peekFile={rows.peekFile}
          sourceUnavailable={actions.unavailable.has(selectedFile.id)}
          sourceUnavailableReason={actions.unavailable.get(selectedFile.id) ?? null}
          storage={storage}
          fetchCoarsePeaks={(id) => client.fetchCoarsePeaks(id)}
          playback={audition.playback ?? null}
          analysis={audition.analysis ?? null}
          exporter={audition.exporter ?? null}
          transfers={audition.transfers ?? null}
          dragImagePath={root.dragImage}
          actionsRef={rows.panel}
          onProgress={heard.playbackProgress}
          onPlayingChange={rows.onPlayingChange}
          onTransportStop={rows.onTransportStop}
          multiCopy={sets.multiCopy}
          multiInsert={sets.multiInsert}
          onNotify={showNotice}
          onUnavailable={actions.markUnavailable}
          onAvailable={actions.markAvailable}
          isFavorited={isFavorite(selectedFile, fav.favorites)}
          favoriteFailure={fav.starFailure?.filePath === selectedFile.file_path ? fav.starFailure.text : null}
          onCloseFavoriteFailure={actions.favoriteActions.clearStarFailure}
          onToggleFavorite={() => void actions.onToggleFavorite(selectedFile)}
        />
      )}

      {actions.rowMenu && (
        <RowContextMenu
          menu={actions.rowMenu}
          scope={s.selectedScope}
          collections={fav.favorites.collections}
          collectionsUnread={fav.unread}
          onAdd={(id, items) => void actions.favoriteActions.addToCollection(id, items)}
          onRemove={(id, items) => void actions.favoriteActions.removeFromCollection(id, items)}
          onCreate={(name) => actions.favoriteActions.createCollection(null, name)}
          onClose={actions.closeRowMenu}
        />
      )}
      {dialogs.helpOpen && <HelpDialog onClose={() => dialogs.setHelpOpen(false)} />}
      {dialogs.prefsOpen && (
        <PreferencesDialog
          values={prefs}
          onToggle={(k) => preferences.togglePreference(k)}
          onClose={() => dialogs.setPrefsOpen(false)}
        />
      )}
      {update.open && (
        <UpdateDialog
          controller={update.controller}
          appName={APP_NAME}
          isIngesting={status?.is_ingesting === true}
          installEnabled={INSTALL_ENABLED}
          onClose={update.close}
        />
      )}
      <NoticeToast notice={root.notice} />
    </div>
  );
}
