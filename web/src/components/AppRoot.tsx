// The one top-level component: holds the state several screens share,
// chooses the screen (starting, first-run setup, main), lays out the main
// screen and hosts the dialogs and the notice toast.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { HOST_EVENTS, readFileDrop, useHostEvent, type HostBridge } from "../bridge";
import {
  chooseScreen,
  createRowZoomWheel,
  DENSITY_KEY,
  dragSidebarWidth,
  effectiveSidebarWidth,
  indexAndModelAlerts,
  repairItem,
  type IndexDismissals,
  noticeDuration,
  readDensity,
  readSidebarWidth,
  SIDEBAR_WIDTH_KEY,
  stepDensity,
  type Density,
} from "../lib/appRootRules";
import { readStored, writeStored } from "../lib/hostTypes";
import { hasActiveFilters } from "../lib/propertyFilters";
import {
  EMPTY_SELECTION,
  extendSelection,
  extendSelectionFrom,
  pruneSelection,
  selectedRowsInOrder,
  selectionMembers,
  selectOnly,
  toggleSelected,
  type Selection,
} from "../lib/resultRows";
import { exportErrorText, storedPlaybackSettings } from "../lib/regionExportNames";
import { createInsertQueue } from "../services/insertQueue";
import { libraryLabel, scopeLabel as scopeLabelOf, type IndexingProgress } from "../lib/scopeHelpers";
import { MAX_EXCLUSIONS } from "../lib/scopeValidation";
import { exampleDropPath } from "../lib/windowFileDrop";
import { scopeEntryKey, type ResultRow } from "../lib/sidecarTypes";

import { createAppServices, type AppServices } from "../hooks/appServices";
import { dispatchKey } from "../hooks/keyboardDispatcher";
import { useStore } from "../hooks/useStore";
import type { AnalysisSource } from "../services/denseWaveformClient";
import { KeywordAlerts } from "../services/keywordAlerts";
import { RemovalNotice } from "../services/libraryService";
import { KeywordAlertFrame } from "./KeywordAlertFrame";
import type { RegionExporter } from "../services/regionExporter";
import type { TransferProgress, TransferService } from "../services/transferService";
import { HelpDialog } from "./HelpDialog";
import {
  IndexIntegrityBanner,
  OlderIndexBanner,
  VerificationPausedBanner,
  type IndexBannerActions,
  type IndexIntegrityInfo,
} from "./IndexBanners";
import { CaretLeft, CaretRight, Gear } from "./icons";
import { LibrarySetupScreen, type DeviceSettings, type DeviceSettingsClient } from "./LibrarySetupScreen";
import { LibrarySidebar } from "./LibrarySidebar";
import { NoticeToast, type Notice } from "./NoticeToast";
import { PreferencesDialog } from "./PreferencesDialog";
import { PreviewPanel, type PreviewActions } from "./PreviewPanel";
import { ResultsList } from "./ResultsList";
import { RowZoomControl } from "./RowZoomControl";
import { SearchBar } from "./SearchBar";
import { StatusLine } from "./StatusLine";
import type { WaveformPlayback } from "./WaveformView";

export const APP_NAME = "Sonvex Ornit";
export const HEADER_TITLE = "Sonvex Ornit v1.0.2";
export const BY_LINE = "by Morvane";
const KEEP_ALIVE_MS = 15000;
const LOAD_MORE_DISTANCE_PX = 200;
const FAST_CLICK_GUARD_MS = 500;

/** The audition side: engine, analysis, renders and transfers. Absent pieces leave their buttons inert. */
export interface AuditionDeps {
  playback?: WaveformPlayback | null;
  analysis?: AnalysisSource | null;
  exporter?: RegionExporter | null;
  transfers?: TransferService | null;
  /** Tells the host whether surround files play on surround speakers. */
  setSurroundMonitoring?: (enabled: boolean) => void;
}

export interface AppRootProps {
  bridge: HostBridge;
  services?: AppServices;
  audition?: AuditionDeps;
  pickFolder?: () => Promise<string | null>;
}

export function AppRoot({ bridge, services: given, audition = {}, pickFolder }: AppRootProps) {
  const [services] = useState(() => given ?? createAppServices({ bridge }));
  const lib = useStore(services.library);
  const [keywords] = useState(
    () =>
      new KeywordAlerts({
        client: services.client,
        refresh: () => services.library.refresh(),
        prefersReducedMotion: () => {
          try {
            return globalThis.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
          } catch {
            return false;
          }
        },
      }),
  );

  // One removal notice for the page; the library removal drives it and the
  // status line shows it.
  const [removal] = useState(() => new RemovalNotice());

  useEffect(() => {
    services.library.start();
    return () => services.library.dispose();
  }, [services]);
  useEffect(() => () => keywords.dispose(), [keywords]);
  useEffect(() => keywords.setStatus(lib.status as never, lib.statusSettled), [keywords, lib.status, lib.statusSettled]);

  const screen = chooseScreen({
    faultKnown: false,
    sidecarReady: lib.sidecarReady,
    status: lib.status,
    paths: lib.paths,
  });

  const device = useMemo<DeviceSettingsClient>(
    () => ({
      get: async () => {
        const env = await services.client.getDeviceSettings<DeviceSettings>();
        return env.success ? (env.data ?? null) : null;
      },
      put: async (changes) => {
        const env = await services.client.putDeviceSettings<DeviceSettings>(changes);
        return env.success ? (env.data ?? null) : null;
      },
    }),
    [services],
  );

  if (screen === "starting") {
    return (
      <main className="sonvex-starting" data-testid="starting-screen">
        <h1 className="sonvex-starting-title">{APP_NAME}</h1>
        <div className="sonvex-starting-line">
          <span className="sonvex-spinner" aria-hidden="true" />
          <span>Starting Sonvex Ornit...</span>
        </div>
      </main>
    );
  }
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
  return <MainScreen services={services} bridge={bridge} audition={audition} keywords={keywords} removal={removal} />;
}

interface MainScreenProps {
  services: AppServices;
  audition: AuditionDeps;
  bridge: HostBridge;
  keywords: KeywordAlerts;
  removal: RemovalNotice;
}

function MainScreen({ services, audition, bridge, keywords, removal }: MainScreenProps) {
  const { search, library, preferences, storage, client } = services;
  const lib = useStore(library);
  const s = useStore(search);
  const prefs = useStore(preferences);
  const kw = useStore(keywords);
  const removalNotice = useStore(removal);
  const status = lib.status;

  const [selectedFile, setSelectedFile] = useState<ResultRow | null>(null);
  const [peekFile, setPeekFile] = useState<ResultRow | null>(null);
  const resultsPaneRef = useRef<HTMLDivElement>(null);
  const [autoPlay, setAutoPlay] = useState(true);
  const [heard, setHeard] = useState<ReadonlySet<number>>(() => new Set());
  const [selection, setSelection] = useState<Selection>(EMPTY_SELECTION);
  const [transferProgress, setTransferProgress] = useState<TransferProgress | null>(null);
  const [unavailable, setUnavailable] = useState<ReadonlyMap<number, string>>(() => new Map());
  const [playing, setPlaying] = useState(false);
  const [transportIdle, setTransportIdle] = useState(true);
  const [focusedRow, setFocusedRow] = useState<number | null>(null);
  const [helpOpen, setHelpOpen] = useState(false);
  const [prefsOpen, setPrefsOpen] = useState(false);
  const [storedWidth, setStoredWidth] = useState(() => readSidebarWidth(readStored(storage, SIDEBAR_WIDTH_KEY)));
  const [windowWidth, setWindowWidth] = useState(() => (typeof window === "undefined" ? 1200 : window.innerWidth));
  const [density, setDensity] = useState<Density>(() => readDensity(readStored(storage, DENSITY_KEY)));
  const [notice, setNotice] = useState<Notice | null>(null);
  const [stopping, setStopping] = useState(false);
  const [dragImage, setDragImage] = useState("");
  const [dismissed, setDismissed] = useState<IndexDismissals>({ drift: false, verification: false, olderIndex: false });
  const panel = useRef<PreviewActions | null>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const dropZoneRef = useRef<HTMLDivElement>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const lastClick = useRef<{ fileId: number; at: number } | null>(null);
  const pendingHeard = useRef<{ fileId: number; from: number | null; needs: number } | null>(null);
  const rememberedBlend = useRef(0.6);
  const pendingAudition = useRef<number | null>(null);
  const holdFlag = useRef(false);

  const showNotice = useCallback((message: string, ok: boolean) => {
    if (noticeTimer.current) clearTimeout(noticeTimer.current);
    setNotice({ message, ok });
    noticeTimer.current = setTimeout(() => setNotice(null), noticeDuration(ok));
  }, []);
  useEffect(() => () => void (noticeTimer.current && clearTimeout(noticeTimer.current)), []);

  // The controller lists the library once the main screen first shows.
  useEffect(() => {
    search.start();
  }, [search]);

  useEffect(() => {
    search.setDisabledRoots(Array.isArray(status?.disabled_roots) ? (status!.disabled_roots as string[]) : []);
  }, [search, status?.disabled_roots]);
  useEffect(() => search.setScopeInHistory(prefs.scopeInHistory), [search, prefs.scopeInHistory]);
  useEffect(() => {
    if (lib.modelReady) search.clearAudioEngineWarming();
  }, [search, lib.modelReady]);

  // A library that just got its first files, or an index run that ended, refreshes the listing.
  const prevStatus = useRef<{ count: number; ingesting: boolean } | null>(null);
  useEffect(() => {
    const now = { count: Number(status?.file_count ?? 0), ingesting: status?.is_ingesting === true };
    const prev = prevStatus.current;
    prevStatus.current = now;
    if (!prev) return;
    if ((prev.count === 0 && now.count > 0) || (prev.ingesting && !now.ingesting)) {
      if (!search.getSnapshot().isSearching) search.refreshBrowseInBackground();
    }
    if (!now.ingesting) setStopping(false);
  }, [search, status?.file_count, status?.is_ingesting]);

  // A finished repair may have changed the rows shown: clear the search once.
  const prevIntegrity = useRef<string | undefined>(undefined);
  useEffect(() => {
    const now = (status?.index_integrity as IndexIntegrityInfo | undefined)?.status;
    if (prevIntegrity.current === "repairing" && now === "ok") search.clearSearch();
    prevIntegrity.current = now;
  }, [search, status?.index_integrity]);

  // Keep-alive: ask the service's health while the page is visible.
  useEffect(() => {
    let timer: ReturnType<typeof setInterval> | null = null;
    const start = () => {
      if (timer) return;
      void client.pingHealth();
      timer = setInterval(() => void client.pingHealth(), KEEP_ALIVE_MS);
    };
    const stop = () => {
      if (timer) clearInterval(timer);
      timer = null;
    };
    const onVisibility = () => (document.visibilityState === "hidden" ? stop() : start());
    if (document.visibilityState !== "hidden") start();
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      stop();
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [client]);

  useEffect(() => {
    const onResize = () => setWindowWidth(window.innerWidth);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  // Transfer hooks: copy/cut of page text starts a gesture, notices go to the toast.
  useEffect(() => {
    const t = audition.transfers;
    if (!t) return;
    const offCopy = t.watchCopyCut(document);
    const offGesture = t.onGestureStarted(() => setTransferProgress(null));
    const offMessages = t.onTransferMessage(showNotice);
    return () => {
      offCopy();
      offGesture();
      offMessages();
    };
  }, [audition.transfers, showNotice]);

  useEffect(() => {
    if (!bridge.isInsideHost()) return;
    bridge.invoke<string>("plugin:path|resolve_directory", { directory: "resource", path: "icons/32x32.png" }).then(
      setDragImage,
      () => {},
    );
  }, [bridge]);

  // The host takes desktop file drags away from the page and reports the drop: an audio
  // file let go over the search field searches by its sound, through the same model gate.
  useHostEvent(
    HOST_EVENTS.fileDrop,
    (event) => {
      const drop = readFileDrop(event.payload);
      const zone = dropZoneRef.current?.getBoundingClientRect() ?? null;
      if (!drop || !zone) return;
      const path = exampleDropPath(drop, zone, window.devicePixelRatio);
      if (!path) return;
      if (!lib.modelReady) search.blockAudioSearchWhileWarming();
      else search.searchAudioPath(path);
    },
    bridge,
  );

  useEffect(() => {
    document.body.classList.toggle("sonvex-transfer-baking", transferProgress !== null);
  }, [transferProgress]);

  useEffect(() => audition.setSurroundMonitoring?.(prefs.surroundMonitoring), [audition, prefs.surroundMonitoring]);

  // Moving from one file to another resets speed and pitch when the user asked for it.
  const lastSelectedId = useRef<number | null>(null);
  useEffect(() => {
    const id = selectedFile?.id ?? null;
    const prev = lastSelectedId.current;
    lastSelectedId.current = id;
    if (prefs.resetPitchRateOnSelect && prev !== null && id !== null && prev !== id) panel.current?.resetPitchRate();
  }, [selectedFile?.id, prefs.resetPitchRateOnSelect]);

  // Heard marks belong to one query: a new query or example clears them.
  useEffect(() => setHeard(new Set()), [s.query, s.audioFileName]);

  // Rows changed: the focused row survives only on the same file, the selection drops rows that left.
  const prevRows = useRef(s.results);
  useEffect(() => {
    const before = prevRows.current;
    prevRows.current = s.results;
    setFocusedRow((f) => (f !== null && before[f] && s.results[f] && before[f].id === s.results[f].id ? f : null));
    setSelection((sel) => pruneSelection(sel, s.results));
  }, [s.results]);
  const prevGen = useRef({ gen: s.resultsGeneration, size: s.resultsGenerationPageSize });
  useEffect(() => {
    const prev = prevGen.current;
    prevGen.current = { gen: s.resultsGeneration, size: s.resultsGenerationPageSize };
    if (prev.gen === s.resultsGeneration) return;
    if (prefs.resultsScrollToTop) {
      setFocusedRow(null);
      scrollRef.current?.scrollTo?.({ top: 0 });
    }
    if (prev.size === s.resultsGenerationPageSize) setSelection(EMPTY_SELECTION);
  }, [s.resultsGeneration, s.resultsGenerationPageSize, prefs.resultsScrollToTop]);

  /** Makes a row the previewed file; keyboard auditions keep the focused row where it landed. */
  const selectFile = useCallback((row: ResultRow | null, play: boolean, keepFocus?: number) => {
    pendingHeard.current = null;
    holdFlag.current = false;
    setPeekFile(null);
    setAutoPlay(play);
    setSelectedFile(row);
    setFocusedRow(keepFocus ?? null);
    if (!row) setTransportIdle(true);
  }, []);
  const selectFileRef = useRef(selectFile);

  // The newest values for stable callbacks handed to the list.
  const live = useRef({ selectedFile, peekFile, transportIdle, playing, selection, prefs, results: s.results });
  live.current = { selectedFile, peekFile, transportIdle, playing, selection, prefs, results: s.results };

  const markHeard = (id: number) => setHeard((h) => (h.has(id) ? h : new Set(h).add(id)));

  const listCallbacks = useMemo(
    () => ({
      onSelect: (row: ResultRow) => selectFile(row, true),
      onPreview: (row: ResultRow, index: number) => {
        const l = live.current;
        const now = performance.now();
        const last = lastClick.current;
        lastClick.current = { fileId: row.id, at: now };
        setSelection(selectOnly(row.id));
        if (l.prefs.fastPreview) {
          if (l.selectedFile?.id === row.id) {
            if (!(last && last.fileId === row.id && now - last.at < FAST_CLICK_GUARD_MS)) panel.current?.playPause();
          } else selectFile(row, true);
          return;
        }
        if (!l.transportIdle) setFocusedRow(index);
        else selectFile(row, false);
      },
      onActivate: (row: ResultRow) => {
        const l = live.current;
        if (l.selectedFile?.id === row.id) {
          if (!l.playing) panel.current?.playPause();
        } else selectFile(row, true);
      },
      onTempPreview: (row: ResultRow) => {
        const l = live.current;
        if (l.peekFile?.id === row.id || l.selectedFile?.id === row.id) return;
        if (!l.selectedFile) {
          setAutoPlay(false);
          setSelectedFile(row);
          return;
        }
        setPeekFile(row);
      },
      onEndTempPreview: () => {
        holdFlag.current = false;
        setPeekFile(null);
      },
      onPlayPause: () => panel.current?.playPause(),
      onToggleSelect: (row: ResultRow) => setSelection((sel) => toggleSelected(sel, row.id)),
      onExtendSelect: (_row: ResultRow, index: number) =>
        setSelection((sel) => extendSelection(sel, live.current.results, index)),
      onCollapseSelect: (row: ResultRow) => setSelection(selectOnly(row.id)),
      onTransferProgress: setTransferProgress,
    }),
    [selectFile],
  );

  const selectedIds = useMemo(() => selectionMembers(selection), [selection]);

  const multiCopy = useCallback((): boolean => {
    const t = audition.transfers;
    const l = live.current;
    const ids = selectionMembers(l.selection);
    if (!t || ids.size < 2) return false;
    const rows = selectedRowsInOrder(ids, l.results);
    if (rows === null) return false;
    if (rows === "stale") {
      t.postFailure("The selection changed - nothing was copied");
      return true;
    }
    const gesture = t.newGesture();
    t.copyRows(rows, {
      gesture,
      onProgress: setTransferProgress,
      applyPitchRateToSet: l.prefs.multiTransferPitchRate,
    }).then(
      () => {
        setTransferProgress(null);
        t.postTransferMessage(gesture.token, `Copied ${rows.length} sounds`, true);
      },
      (error) => {
        setTransferProgress(null);
        if (gesture.isCurrent()) t.postTransferMessage(gesture.token, exportErrorText(error) + " - nothing was copied", false);
      },
    );
    return true;
  }, [audition.transfers]);

  const insertQueue = useMemo(() => {
    const t = audition.transfers;
    if (!t) return null;
    return createInsertQueue({
      newGesture: t.newGesture,
      currentGestureToken: t.currentGestureToken,
      insertItems: t.insertItems,
      postTransferMessage: t.postTransferMessage,
      currentSettings: () => storedPlaybackSettings(storage),
      onProgress: setTransferProgress,
    });
  }, [audition.transfers, storage]);

  const multiInsert = useCallback((): boolean => {
    const t = audition.transfers;
    const l = live.current;
    const ids = selectionMembers(l.selection);
    if (!t || !insertQueue || ids.size < 2) return false;
    const rows = selectedRowsInOrder(ids, l.results);
    if (rows === null) return false;
    if (rows === "stale") {
      t.postFailure("The selection changed - nothing was sent");
      return true;
    }
    insertQueue.submit(rows, l.prefs.multiTransferPitchRate);
    return true;
  }, [audition.transfers, insertQueue]);

  // ---- keyboard
  const keyState = useRef<() => Parameters<typeof dispatchKey>[1]>(() => null as never);
  keyState.current = () => {
    const active = document.activeElement as HTMLElement | null;
    const tag = active?.tagName;
    const typing =
      tag === "TEXTAREA" ||
      (tag === "INPUT" && ["text", "number", "search", ""].includes((active as HTMLInputElement).type ?? ""));
    const focusedFile = focusedRow !== null ? (s.results[focusedRow] ?? null) : null;
    const role = active?.closest?.('[role="dialog"], [role="menu"], [role="listbox"]');
    const sliderFocused = tag === "INPUT" && (active as HTMLInputElement).type === "range";
    const current = () => focusedRow ?? (selectedFile ? s.results.findIndex((r) => r.id === selectedFile.id) : -1);
    const auditionRow = (index: number, repeat: boolean) => {
      if (!prefs.fastPreview) return;
      if (repeat) {
        pendingAudition.current = index;
        return;
      }
      pendingAudition.current = null;
      const target = s.results[index];
      if (target && target.id !== selectedFile?.id) selectFile(target, true, index);
    };
    return {
      typing,
      interactiveFocused: tag === "SELECT" || sliderFocused || !!active?.isContentEditable || !!role,
      sliderFocused,
      hasRows: s.results.length > 0,
      typingInSearch: active === inputRef.current,
      dialogOpen: helpOpen || prefsOpen,
      searching: s.isSearching || s.isLocked,
      scoped: s.selectedScope !== null,
      filtered: hasActiveFilters(s.filters),
      hasTextSelection: (window.getSelection?.()?.toString() ?? "") !== "",
      panel: selectedFile ? panel.current : null,
      peeking: peekFile !== null,
      hasMore: s.hasMore,
      loading: s.loading,
      randomize: s.randomize,
      panelOwnsTransfer: selectedFile !== null && (focusedFile === null || focusedFile.id === selectedFile.id),
      focusSearch: () => {
        setFocusedRow(null);
        inputRef.current?.focus();
        inputRef.current?.select();
      },
      blurInput: () => active?.blur(),
      goBack: () => search.goBack(),
      goForward: () => search.goForward(),
      pushLock: () => search.pushLock(),
      popLock: () => search.popLock(),
      releaseLock: () => search.releaseLock(),
      loadMore: () => search.loadMore(),
      multiCopy,
      multiInsert,
      copyFocused: () => {
        const t = audition.transfers;
        if (!focusedFile || !t) return false;
        const g = t.newGesture();
        t.copyRowWithStoredSettings(focusedFile, g).catch((error) => {
          if (g.isCurrent()) showNotice(exportErrorText(error) + " - nothing was copied", false);
        });
        return true;
      },
      insertFocused: () => {
        if (!focusedFile || !insertQueue) return false;
        insertQueue.submit([focusedFile], false);
        return true;
      },
      commitPeek: () => {
        if (peekFile) selectFile(peekFile, true);
      },
      clearSearch: () => search.clearSearch(),
      clearScopeAndFilters: () => {
        if (s.selectedScope) search.setSelectedScope(null);
        if (hasActiveFilters(s.filters)) search.setFilters(null);
      },
      toggleHelp: () => setHelpOpen((o) => !o),
      togglePreferences: () => setPrefsOpen((o) => !o),
      stepDensity: (step) => changeDensity(step),
      toggleRandomize: () => search.toggleRandomize(),
      reRoll: () => search.reRoll(),
      setMode: (mode) => {
        if (s.viewMode === "audio") return;
        if (s.alpha > 0 && s.alpha < 1) rememberedBlend.current = s.alpha;
        search.setAlpha(mode === "keyword" ? 0 : mode === "sonic" ? 1 : rememberedBlend.current);
      },
      searchSimilar: () => {
        const row = focusedFile ?? selectedFile;
        if (!row) return;
        if (!lib.modelReady) search.blockAudioSearchWhileWarming();
        else search.searchAudioPath(row.file_path);
      },
      clearFilters: () => search.setFilters(null),
      toggleFastPreview: () => preferences.togglePreference("fastPreview"),
      clearHeard: () => setHeard(new Set()),
      toggleFavorite: () => {},
      moveFocus: (step, repeat) => {
        const c = current();
        if (step === -1 && c <= 0) {
          pendingAudition.current = null;
          setFocusedRow(null);
          inputRef.current?.focus();
          return;
        }
        const next = c < 0 ? 0 : Math.max(0, Math.min(s.results.length - 1, c + step));
        setFocusedRow(next);
        auditionRow(next, repeat);
      },
      enterList: (repeat) => {
        inputRef.current?.blur();
        setFocusedRow(0);
        auditionRow(0, repeat);
      },
      extendFocus: (step) => {
        const c = current();
        const target = c < 0 ? 0 : Math.max(0, Math.min(s.results.length - 1, c + step));
        setFocusedRow(target);
        setSelection((sel) => extendSelectionFrom(sel, s.results, c < 0 ? 0 : c, target));
      },
      startHoldPreview: () => {
        if (!focusedFile) return;
        holdFlag.current = true;
        listCallbacks.onTempPreview(focusedFile);
      },
      spaceOnFocus: () => {
        if (focusedFile) {
          if (selectedFile?.id === focusedFile.id) panel.current?.playPause();
          else selectFile(focusedFile, true);
        } else if (selectedFile) panel.current?.playPause();
      },
    };
  };

  const changeDensity = (step: -1 | 1) =>
    setDensity((d) => {
      const next = stepDensity(d, step);
      writeStored(storage, DENSITY_KEY, next);
      return next;
    });
  const changeDensityRef = useRef(changeDensity);
  changeDensityRef.current = changeDensity;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      if (dispatchKey(e, { ...keyState.current(), repeat: e.repeat })) e.preventDefault();
    };
    const onKeyUp = (e: KeyboardEvent) => {
      if ((e.key === "ArrowDown" || e.key === "ArrowUp") && pendingAudition.current !== null) {
        const index = pendingAudition.current;
        pendingAudition.current = null;
        const l = live.current;
        const target = l.results[index];
        if (l.prefs.fastPreview && target && target.id !== l.selectedFile?.id) selectFileRef.current(target, true, index);
      }
      if ((e.code === "Space" || e.key === "Control") && holdFlag.current) {
        holdFlag.current = false;
        setPeekFile(null);
      }
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("keyup", onKeyUp);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("keyup", onKeyUp);
    };
  }, []);

  // Control/Command + wheel over the results zooms the rows instead of scrolling the page.
  useEffect(() => {
    const box = scrollRef.current;
    if (!box) return;
    const wheel = createRowZoomWheel();
    const onWheel = (e: WheelEvent) => {
      if (!e.ctrlKey && !e.metaKey) return;
      e.preventDefault();
      const step = wheel(e.deltaY, performance.now());
      if (step !== 0) changeDensityRef.current(step);
    };
    box.addEventListener("wheel", onWheel, { passive: false });
    return () => box.removeEventListener("wheel", onWheel);
  }, []);

  // ---- layout
  const sidebarWidth = effectiveSidebarWidth(storedWidth, windowWidth);
  const startResize = (e: React.PointerEvent) => {
    const startX = e.clientX;
    const startWidth = sidebarWidth;
    (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
    document.body.classList.add("is-col-resizing");
    const move = (ev: PointerEvent) => {
      const w = dragSidebarWidth(startWidth, ev.clientX - startX, window.innerWidth);
      setStoredWidth(w);
      writeStored(storage, SIDEBAR_WIDTH_KEY, String(w));
    };
    const up = () => {
      document.body.classList.remove("is-col-resizing");
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", up);
  };

  const scopeText = scopeLabelOf(s.selectedScope, lib.paths, lib.pathDisplay, new Map(), new Map());
  const exclusionChips = s.excludedScopes.map((entry) => ({
    key: scopeEntryKey(entry),
    label: libraryLabel(entry.library_root, lib.pathDisplay.sourcePaths) + (entry.folder_path ? " › " + entry.folder_path : ""),
    onLift: () => search.includeFolder(entry),
  }));
  const integrity = (status?.index_integrity ?? null) as IndexIntegrityInfo | null;
  const alerts = indexAndModelAlerts(integrity, dismissed, null);
  const repair = repairItem(integrity, dismissed);
  const bannerActions: IndexBannerActions = {
    repair: async () => {
      try {
        const env = await client.repairIndex();
        if (!env.success) return env.error || "Failed to start repair";
        await library.refresh();
        return null;
      } catch {
        return "Failed to start repair";
      }
    },
    cancel: async () => {
      try {
        const env = await client.stopIndexing();
        if (!env.success) return env.error || "Failed to cancel repair";
        await library.refresh();
        return null;
      } catch {
        return "Failed to cancel repair";
      }
    },
    rescan: async (force) => {
      await library.rescan(force);
      // A re-scan may change every row: start again from the whole library.
      search.setSelectedScope(null);
      search.resetHistory();
      search.clearSearch();
    },
  };
  const ingestingNow = status?.is_ingesting === true;
  // Each index alert carries its banner as the detail the status line opens.
  const indexBanner = (id: string): React.ReactNode => {
    if (!integrity) return undefined;
    if (id === "index-drift" || id === "index-repair") {
      return (
        <IndexIntegrityBanner
          integrity={integrity}
          ingesting={ingestingNow}
          actions={bannerActions}
          onDismiss={() => setDismissed((d) => ({ ...d, drift: true }))}
        />
      );
    }
    if (id === "index-degraded") {
      return (
        <VerificationPausedBanner
          integrity={integrity}
          ingesting={ingestingNow}
          actions={bannerActions}
          onDismiss={() => setDismissed((d) => ({ ...d, verification: true }))}
        />
      );
    }
    if (id === "index-sig-missing") {
      return (
        <OlderIndexBanner
          integrity={integrity}
          ingesting={ingestingNow}
          actions={bannerActions}
          onDismiss={() => setDismissed((d) => ({ ...d, olderIndex: true }))}
        />
      );
    }
    return undefined;
  };
  const statusAlerts = alerts.map((a) => ({ ...a, detail: indexBanner(a.id) }));
  const repairAlert = repair ? { ...repair, detail: indexBanner(repair.id) } : null;
  const fileCount = Number(status?.file_count ?? 0);
  const progress = (status?.progress ?? null) as IndexingProgress | null;

  const onScroll = (e: React.UIEvent<HTMLDivElement>) => {
    if (s.isSearching) return;
    const el = e.currentTarget;
    if (el.scrollHeight - el.scrollTop - el.clientHeight < LOAD_MORE_DISTANCE_PX) search.loadMore();
  };

  const onPlayingChange = (p: boolean) => {
    setPlaying(p);
    if (!p) return;
    setTransportIdle(false);
    const target = peekFile ?? selectedFile;
    if (!target) return;
    if (!prefs.fastPreview) markHeard(target.id);
    else if (pendingHeard.current?.fileId !== target.id) {
      const d = Math.max(0, target.duration_seconds);
      pendingHeard.current = { fileId: target.id, from: null, needs: Math.min(0.6, 0.35 * d) };
    }
  };
  const onProgress = (t: number) => {
    const p = pendingHeard.current;
    if (!p) return;
    if (p.from === null) p.from = t;
    else if (t - p.from >= p.needs) {
      markHeard(p.fileId);
      pendingHeard.current = null;
    }
  };

  const noRows = s.results.length === 0 && !s.loading;
  const filtersOn = hasActiveFilters(s.filters);
  const inScope = scopeText ? " in " + scopeText : "";

  return (
    <div className="sonvex-app">
      <header className="sonvex-app-header">
        <div className="sonvex-app-header-row">
          <div className="sonvex-app-brand">
            <span className="sonvex-app-title">{HEADER_TITLE}</span> <span className="sonvex-app-sub">{BY_LINE}</span>
          </div>
          <div className="sonvex-app-header-tools">
            <button
              type="button"
              className="sonvex-icon-button"
              aria-label="Back to previous search"
              title="Back — previous search (Ctrl+[)"
              disabled={!s.canGoBack}
              onClick={() => search.goBack()}
            >
              <CaretLeft size={14} />
            </button>
            <button
              type="button"
              className="sonvex-icon-button"
              aria-label="Forward to next search"
              title="Forward — next search (Ctrl+])"
              disabled={!s.canGoForward}
              onClick={() => search.goForward()}
            >
              <CaretRight size={14} />
            </button>
            <button
              type="button"
              className="sonvex-icon-button sonvex-help-button"
              aria-label="Keyboard shortcuts"
              title="Keyboard shortcuts (?)"
              onClick={() => setHelpOpen(true)}
            >
              ?
            </button>
            <button
              type="button"
              className="sonvex-icon-button"
              aria-label="Preferences"
              title="Preferences (Ctrl+,)"
              onClick={() => setPrefsOpen(true)}
            >
              <Gear size={14} />
            </button>
            <span className="sonvex-file-count font-mono" title="Indexed files">
              {fileCount.toLocaleString()} files
            </span>
          </div>
        </div>
        <StatusLine
          isIngesting={status?.is_ingesting === true}
          isStopping={stopping}
          progress={progress}
          sidecarReady={lib.sidecarReady}
          modelReady={lib.modelReady}
          alerts={statusAlerts}
          repair={repairAlert}
          removal={removalNotice}
          keywordEnding={kw.laneEnding}
          onStop={() => {
            setStopping(true);
            void library.stopIngest();
          }}
        />
      </header>

      <div className="sonvex-app-body">
        <div style={{ width: sidebarWidth, flex: "none" }} className="sonvex-sidebar-slot">
          <LibrarySidebar
            selectedScope={s.selectedScope}
            libraryPaths={lib.paths}
            pathDisplay={lib.pathDisplay}
            fileCount={fileCount}
            offlineRoots={(status?.offline_roots as string[] | undefined) ?? []}
            disabledRoots={(status?.disabled_roots as string[] | undefined) ?? []}
            libraryBusy={status?.is_ingesting === true}
            onSelectScope={(scope) => search.setSelectedScope(scope)}
            keywordAlert={
              kw.alert && (
                <KeywordAlertFrame
                  layer={kw.alert}
                  exit={kw.alertExit}
                  busy={kw.update?.busy ?? false}
                  updateDisabled={(kw.update?.busy ?? false) || lib.loading || status?.is_ingesting === true}
                  outcome={kw.update?.outcome ?? null}
                  ignoring={kw.ignoring}
                  onUpdate={() => void keywords.startUpdate()}
                  onIgnoreSession={() => keywords.ignoreForSession()}
                  onIgnorePermanent={() => void keywords.ignorePermanently()}
                />
              )
            }
          />
        </div>
        <div className="sonvex-resize-handle" title="Drag to resize" onPointerDown={startResize} />
        <div className="sonvex-main-column">
          <SearchBar
            query={s.query}
            onQueryChange={(q) => search.setQuery(q)}
            dropZoneRef={dropZoneRef}
            onAudioDrop={(file) => (lib.modelReady ? search.searchAudioFile(file) : search.blockAudioSearchWhileWarming())}
            onClear={() => search.clearSearch()}
            loading={s.loading}
            isSearching={s.isSearching}
            audioFileName={s.audioFileName}
            audioEngineWarming={s.audioEngineWarming}
            searchError={s.error}
            resultLimit={s.resultLimit}
            onResultLimitChange={(n) => search.setResultLimit(n)}
            alpha={s.alpha}
            onAlphaChange={(a) => search.setAlpha(a)}
            inputRef={inputRef}
            scopeLabel={scopeText}
            onClearScope={() => search.setSelectedScope(null)}
            exclusionChips={exclusionChips}
            exclusionsAtCap={s.excludedScopes.length >= MAX_EXCLUSIONS}
            isLocked={s.isLocked}
            lockLabels={s.lockLabels}
            onPushLock={() => search.pushLock()}
            onPopLock={() => search.popLock()}
            onReleaseLock={() => search.releaseLock()}
            onJumpToLock={(i) => search.jumpToLock(i)}
            randomize={s.randomize}
            onToggleRandomize={() => search.toggleRandomize()}
            onReRoll={() => search.reRoll()}
            auditionedCount={heard.size}
            onClearAuditioned={() => setHeard(new Set())}
            fastPreview={prefs.fastPreview}
            onToggleFastPreview={() => preferences.togglePreference("fastPreview")}
            selectionCount={selectedIds.size}
            transferProgress={transferProgress}
            draggedRow={audition.transfers ? () => audition.transfers!.draggedRow() : undefined}
            onDragActivity={audition.transfers?.onDragActivity}
            fetchFileBytes={(id) => client.fetchFileStream(id)}
          />
          <div className="sonvex-results-pane" ref={resultsPaneRef}>
            <div className="sonvex-results-scroll" ref={scrollRef} onScroll={onScroll} data-testid="results-scroll">
              {noRows && filtersOn && (
                <div className="sonvex-empty">
                  No {s.isSearching ? "results" : "files"} match the current filters{inScope}.
                  <button type="button" className="sonvex-text-button" onClick={() => search.setFilters(null)}>
                    Clear filters
                  </button>
                </div>
              )}
              {noRows && !filtersOn && s.isSearching && (
                <div className="sonvex-empty">
                  No results found{inScope}.
                  {s.query !== "" && s.alpha < 1 && (
                    <button type="button" className="sonvex-text-button" onClick={() => search.setAlpha(1)}>
                      Try sonic search
                    </button>
                  )}
                </div>
              )}
              {noRows && !filtersOn && !s.isSearching && (
                <div className="sonvex-empty">{s.selectedScope ? "No files in this location." : "No files indexed yet."}</div>
              )}
              <ResultsList
                results={s.results}
                activeFileId={selectedFile?.id ?? null}
                previewFileId={peekFile?.id ?? null}
                isPlaying={playing}
                isBrowsing={!s.isSearching}
                focusedIndex={focusedRow}
                scrollContainerRef={scrollRef}
                libraryPaths={lib.paths}
                pathDisplay={lib.pathDisplay}
                auditionedIds={heard}
                unavailableSources={unavailable}
                density={density}
                selectedIds={selectedIds}
                multiTransferPitchRate={prefs.multiTransferPitchRate}
                transfers={audition.transfers ?? null}
                dragImagePath={dragImage}
                {...listCallbacks}
              />
              {s.isSearching && s.results.length > 0 && (
                <div className="sonvex-results-foot">
                  <span className="font-mono">
                    {s.results.length} results{inScope}
                  </span>
                  {s.hasMore && (
                    <button
                      type="button"
                      className="sonvex-text-button"
                      disabled={s.loading}
                      onClick={() => search.loadMore()}
                    >
                      {s.loading ? "Loading..." : "Load More"}
                    </button>
                  )}
                </div>
              )}
              {!s.isSearching && s.browseTotal > s.results.length && (
                <div className="sonvex-results-foot font-mono">
                  Showing {s.results.length.toLocaleString()} of {s.browseTotal.toLocaleString()} files
                </div>
              )}
            </div>
            <RowZoomControl density={density} onStep={changeDensity} paneRef={resultsPaneRef} />
          </div>
        </div>
      </div>

      {selectedFile && (
        <PreviewPanel
          file={selectedFile}
          autoPlay={autoPlay}
          peekFile={peekFile}
          sourceUnavailable={unavailable.has(selectedFile.id)}
          sourceUnavailableReason={unavailable.get(selectedFile.id) ?? null}
          storage={storage}
          fetchCoarsePeaks={(id) => client.fetchCoarsePeaks(id)}
          playback={audition.playback ?? null}
          analysis={audition.analysis ?? null}
          exporter={audition.exporter ?? null}
          transfers={audition.transfers ?? null}
          dragImagePath={dragImage}
          actionsRef={panel}
          onProgress={onProgress}
          onPlayingChange={onPlayingChange}
          onTransportStop={() => setTransportIdle(true)}
          multiCopy={multiCopy}
          multiInsert={multiInsert}
          onNotify={showNotice}
          onUnavailable={(id, _root, reason) => setUnavailable((m) => new Map(m).set(id, reason))}
          onAvailable={(id) =>
            setUnavailable((m) => {
              if (!m.has(id)) return m;
              const next = new Map(m);
              next.delete(id);
              return next;
            })
          }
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
