// The bar at the bottom of the main screen that auditions the selected file:
// transport, volume, speed, pitch and their link, loop, the waveform with zoom
// and region, the read-outs, and the favourite, copy and insert buttons. The
// settings are kept in web storage; the root drives it through `actionsRef`.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type MutableRefObject } from "react";
import { flushSync } from "react-dom";
import type { KeyValueStorage } from "../lib/hostTypes";
import { writeStored } from "../lib/hostTypes";
import { OUTPUT_LOST_TEXT } from "../lib/outputHealth";
import { classText, DAMAGED_FILE_TEXT, unavailableBanner, type PlaybackClass } from "../lib/playbackErrorTable";
import {
  adjustPitch,
  adjustRate,
  adjustVolume,
  clampPitch,
  commitTypedPitch,
  commitTypedRate,
  copyButtonTitle,
  coarseMarkerTitle,
  createDelayedWriter,
  DRAG_NOT_READY_TEXT,
  engineHeld,
  NO_RELEASES,
  releaseEngine,
  releaseSource,
  sourceHeld,
  type Holds,
  regionDragPath,
  enginePitch,
  formatHeader,
  insertButtonTitle,
  LINKED_PITCH_TITLE,
  loopFlagsFor,
  loopTitle,
  toggledLoop,
  type LoopFlags,
  normalizeTitle,
  pitchTitle,
  RATE_SLIDER,
  rateReadout,
  rateTitle,
  readPanelSettings,
  regionRenderPlan,
  signedPitch,
  STORAGE_KEYS,
  timeReadout,
  visibleWindowText,
  volumeTitle,
  wholeFileWarmDue,
  writeFinalSettings,
} from "../lib/previewSettings";
import type { PreviewSection } from "../lib/recoverySnapshot";
import { regionKey } from "../lib/regionExportNames";
import { favoriteStarTitle, rowName } from "../lib/resultRows";
import { StarFailureNote } from "./StarFailureNote";
import { longTime, shortTime } from "../lib/scopeHelpers";
import type { CoarsePeaks, ResultRow } from "../lib/sidecarTypes";
import { FIT_ZOOM, type Detail, type ZoomState } from "../lib/waveformRules";
import type { AnalysisSource } from "../services/denseWaveformClient";
import type { Region } from "../services/nativePlayback";
import { registerPreviewReload } from "../services/auditionServices";
import { createPreviewPrerender } from "../services/previewPrerender";
import type { RegionExporter } from "../services/regionExporter";
import type { CopyStatus, InsertStatus, TransferGesture, TransferService } from "../services/transferService";
import {
  ArrowSquareIn,
  Check,
  Copy,
  MagnifyingGlassMinus,
  MagnifyingGlassPlus,
  Pause,
  Play,
  Repeat,
  SpeakerHigh,
  SpeakerSlash,
  Star,
  Stop,
  X,
} from "./icons";
import { useRecoverySection } from "../hooks/useSessionRecovery";
import { WaveformView, type WaveformHandle, type WaveformPlayback } from "./WaveformView";

/** What the root's keyboard dispatcher may ask of the panel. */
export interface PreviewActions {
  playPause(): void;
  returnToStart(): void;
  stop(): void;
  copy(): void;
  insert(): void;
  adjustVolume(delta: number): void;
  adjustRate(delta: number): void;
  adjustPitch(delta: number): void;
  togglePreservePitch(): void;
  resetPitchRate(): void;
  clearRegion(): void;
  toggleLoop(): void;
  zoomIn(): void;
  zoomOut(): void;
  zoomFit(): void;
  toggleNormalizeWave(): void;
}

export interface PreviewPanelProps {
  file: ResultRow;
  autoPlay?: boolean;
  /** A recovery preview section; used only when it is for this file. */
  restorePreview?: PreviewSection | null;
  /** This file is the selection a recovery restore brought back: the engine waits for the first play. */
  restoredSelection?: boolean;
  peekFile?: ResultRow | null;
  isFavorited?: boolean;
  /** Why the last change of this sound's star was not saved, said at the star. */
  favoriteFailure?: string | null;
  onCloseFavoriteFailure?: () => void;
  sourceUnavailable?: boolean;
  sourceUnavailableReason?: string | null;
  storage: KeyValueStorage | null;
  fetchCoarsePeaks: (fileId: number) => Promise<CoarsePeaks>;
  playback?: WaveformPlayback | null;
  analysis?: AnalysisSource | null;
  exporter?: Pick<RegionExporter, "getRegionRender" | "warmRegionRender" | "fileExists"> | null;
  transfers?: Pick<
    TransferService,
    "transferController" | "copyFiles" | "copyRowWithStoredSettings" | "newGesture" | "setDragActive" | "dragOut"
  > | null;
  /** Drag image for sounds dragged out of the window. */
  dragImagePath?: string;
  actionsRef?: MutableRefObject<PreviewActions | null>;
  onProgress?: (seconds: number) => void;
  onPlayingChange?: (playing: boolean) => void;
  onTransportStop?: () => void;
  multiCopy?: () => boolean;
  multiInsert?: () => boolean;
  onNotify?: (text: string, ok: boolean) => void;
  onToggleFavorite?: () => void;
  onUnavailable?: (fileId: number, libraryRoot: string | null, reason: string) => void;
  onAvailable?: (fileId: number) => void;
}

export function PreviewPanel(props: PreviewPanelProps) {
  const { file, storage } = props;
  const latest = useRef(props);
  latest.current = props;
  const restored = props.restorePreview && props.restorePreview.fileId === file.id ? props.restorePreview : null;
  // The volume is not read back from storage: it starts at the restored one or the default.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const initial = useMemo(() => readPanelSettings(storage, restored?.volume ?? null), [storage]);
  const writer = useMemo(() => createDelayedWriter(storage), [storage]);
  const [volume, setVolume] = useState(initial.volume);
  const [rate, setRate] = useState(initial.rate);
  const [preservePitch, setPreservePitch] = useState(initial.preservePitch);
  const [pitch, setPitch] = useState(initial.pitch);
  const [normalize, setNormalize] = useState(initial.normalize);
  const [playing, setPlaying] = useState(false);
  // Whether the engine's cursor is moving, as the view last said (ahead of the render).
  const cursorMoving = useRef(false);
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState(file.duration_seconds);
  // The region belongs to the file it was drawn on: another file starts without one, and only the
  // waveform view, which draws it, changes it.
  const [regionOf, setRegionOf] = useState<{ fileId: number; region: Region | null } | null>(null);
  const region = regionOf?.fileId === file.id ? regionOf.region : null;
  // The loop flags belong to one file: a new file starts with both off (or as a restored session
  // left them), already in its first render.
  const [loop, setLoop] = useState<LoopFlags>(() =>
    restored ? { fileId: file.id, region: restored.loopRegion, file: restored.loopFile } : loopFlagsFor(null, file.id),
  );
  const { region: loopRegion, file: loopFile } = loopFlagsFor(loop, file.id);
  const [holds, setHolds] = useState<Holds>(NO_RELEASES);
  const [restoredSeekUsed, setRestoredSeekUsed] = useState(false);
  const [unreadable, setUnreadable] = useState<{ fileId: number; reason: string } | null>(null);
  const [reload, setReload] = useState(0);
  const [autoPlayOnRemount, setAutoPlayOnRemount] = useState(false);
  // Where the next load of the view starts playing, when not where it would otherwise.
  const [seekOnReload, setSeekOnReload] = useState<number | null>(null);
  const [zoom, setZoom] = useState<ZoomState>(FIT_ZOOM);
  const [viewWindow, setViewWindow] = useState<string>("");
  const [detail, setDetail] = useState<Detail | null>(null);
  const [copyStatus, setCopyStatus] = useState<CopyStatus>("idle");
  const [insertStatus, setInsertStatus] = useState<InsertStatus>("idle");
  const [rateEdit, setRateEdit] = useState<string | null>(null);
  const [pitchEdit, setPitchEdit] = useState<string | null>(null);
  const view = useRef<WaveformHandle>(null);
  const settings = useRef({ volume, rate, preservePitch, pitch });
  settings.current = { volume, rate, preservePitch, pitch };
  const regionRef = useRef(region);
  regionRef.current = region;
  const prerender = useMemo(() => (props.exporter ? createPreviewPrerender(props.exporter) : null), [props.exporter]);
  // After a restored session the engine load and the region render wait for the user.
  const heldEngine = engineHeld(props.restoredSelection ?? false, holds, file.id);
  const heldSource = sourceHeld(props.restoredSelection ?? false, holds, file.id);
  const timeRef = useRef(time);
  timeRef.current = time;
  const loopsRef = useRef({ loopRegion, loopFile });
  loopsRef.current = { loopRegion, loopFile };
  useRecoverySection("preview", () => ({
    fileId: latest.current.file.id,
    seek: timeRef.current,
    region: regionRef.current,
    loopRegion: loopsRef.current.loopRegion,
    loopFile: loopsRef.current.loopFile,
    volume: settings.current.volume,
  }));

  // A new file starts from a clean slate (or from a restored session's place in it). A layout
  // effect: the new waveform view's first reports (ready, a restored region, its detail) may come
  // before React runs passive effects, and must not be wiped by this.
  const restoredRef = useRef(restored);
  restoredRef.current = restored;
  useLayoutEffect(() => {
    const back = restoredRef.current;
    setTime(back?.seek ?? 0);
    setDuration(file.duration_seconds);
    setUnreadable(null);
    setReload(0);
    setAutoPlayOnRemount(false);
    setSeekOnReload(null);
    if (back) {
      setLoop({ fileId: file.id, region: back.loopRegion, file: back.loopFile });
      if (Number.isFinite(back.volume)) {
        setVolume(back.volume);
        view.current?.setVolume(back.volume);
      }
    }
    setRestoredSeekUsed(false);
    setZoom(FIT_ZOOM);
    setViewWindow("");
    setDetail(null);
  }, [file.id, file.duration_seconds]);

  // Final settings are written when the panel goes away.
  useEffect(
    () => () => {
      writer.cancelAll();
      writeFinalSettings(storage, settings.current);
      prerender?.dispose();
    },
    [writer, storage, prerender],
  );

  // Renders ahead of time so drag, copy and insert are instant.
  useEffect(() => {
    if (!prerender) return;
    const source = { fileId: file.id, rate, preservePitch, pitch: enginePitch(preservePitch, pitch), sourcePath: file.file_path };
    prerender.regionChanged(
      regionRenderPlan({ fileId: file.id, region, rate, preservePitch, pitch: source.pitch, sourceHeld: heldSource }),
      source,
    );
  }, [prerender, file.id, file.file_path, region, rate, preservePitch, pitch, heldSource]);
  useEffect(() => {
    if (!prerender) return;
    const p = enginePitch(preservePitch, pitch);
    prerender.wholeFileChanged(
      wholeFileWarmDue({ hasRegion: region !== null, sourceHeld: heldSource, playing, rate, preservePitch, pitch: p }),
      { fileId: file.id, rate, preservePitch, pitch: p, sourcePath: file.file_path },
      duration,
    );
  }, [prerender, file.id, file.file_path, region, rate, preservePitch, pitch, playing, duration, heldSource]);

  const applyRate = (next: number, store: "now" | "later") => {
    setRate(next);
    view.current?.setPlaybackRate(next, settings.current.preservePitch);
    if (store === "now") writeStored(storage, STORAGE_KEYS.rate, String(next));
    else writer.write(STORAGE_KEYS.rate, String(next));
  };
  const applyPitch = (next: number, store: "now" | "later") => {
    setPitch(next);
    view.current?.setPitch(enginePitch(settings.current.preservePitch, next));
    if (store === "now") writeStored(storage, STORAGE_KEYS.pitch, String(next));
    else writer.write(STORAGE_KEYS.pitch, String(next));
  };
  const applyVolume = (next: number, store: "now" | "later") => {
    setVolume(next);
    view.current?.setVolume(next);
    if (store === "now") writeStored(storage, STORAGE_KEYS.volume, String(next));
    else writer.write(STORAGE_KEYS.volume, String(next));
  };
  const togglePreserve = () => {
    const next = !settings.current.preservePitch;
    setPreservePitch(next);
    writeStored(storage, STORAGE_KEYS.preservePitch, String(next));
    view.current?.setPlaybackRate(settings.current.rate, next);
    view.current?.setPitch(enginePitch(next, settings.current.pitch));
  };
  const resetPitchRate = () => {
    writer.cancel(STORAGE_KEYS.rate);
    writer.cancel(STORAGE_KEYS.pitch);
    applyRate(1, "now");
    applyPitch(0, "now");
  };
  const fileIdRef = useRef(file.id);
  fileIdRef.current = file.id;
  const toggleLoop = () => setLoop((l) => toggledLoop(l, fileIdRef.current, regionRef.current !== null));
  const toggleNormalize = () => {
    setNormalize((v) => {
      writeStored(storage, STORAGE_KEYS.normalize, String(!v));
      return !v;
    });
  };
  const transportStopped = () => {
    setTime(regionRef.current?.start ?? 0);
    latest.current.onTransportStop?.();
  };
  const isUnreadable = unreadable !== null && unreadable.fileId === file.id;
  /** Loads the file into the engine again and plays it, keeping its region; from `from` seconds when given. */
  const reloadAndPlay = (from: number | null = null) => {
    setRegionAfterPeek({ fileId: file.id, region: regionRef.current });
    setSeekOnReload(from);
    setAutoPlayOnRemount(true);
    setReload((r) => r + 1);
  };
  /**
   * The engine stopped on this file (its output went away) and answers again: the file loads anew
   * and plays on from where the engine parked it.
   */
  const retryEngine = () => reloadAndPlay(timeRef.current);
  /** The first play press on a held file loads it and plays from the restored place; a new region, from its start. */
  const releaseHold = (from?: number) => {
    setHolds(releaseEngine(file.id));
    reloadAndPlay(from ?? null);
  };
  const playPause = () => {
    if (isUnreadable) {
      setHolds(releaseEngine(file.id));
      setUnreadable(null);
      setAutoPlayOnRemount(true);
      setReload((r) => r + 1);
      return;
    }
    view.current?.playPause();
  };
  const stop = () => {
    view.current?.stop();
    transportStopped();
  };
  // The play button acts as it is pressed, as Space acts as its key goes down: the release comes
  // later by the length of the press, and later still while the window draws playback's every
  // frame. The click that ends the press is the same gesture; a click without a press (the
  // keyboard, an assistive tool) acts by itself.
  const pressedPlay = useRef(false);
  const pressPlay = (e: React.PointerEvent) => {
    pressedPlay.current = e.button === 0 && e.isPrimary !== false;
    if (pressedPlay.current) playPause();
  };
  const clickPlay = (e: React.MouseEvent) => {
    const pressed = pressedPlay.current;
    pressedPlay.current = false;
    if (!pressed || e.detail === 0) playPause();
  };

  const controller = useMemo(() => {
    const t = props.transfers;
    if (!t) return null;
    return t.transferController({
      putSelectionOnClipboard: async (gesture: TransferGesture) => {
        const p = latest.current;
        const r = regionRef.current;
        const s = settings.current;
        if (r && p.exporter) {
          const path = await p.exporter.getRegionRender({
            fileId: p.file.id,
            startMs: Math.round(r.start * 1000),
            endMs: Math.round(r.end * 1000),
            rate: s.rate,
            preservePitch: s.preservePitch,
            pitch: enginePitch(s.preservePitch, s.pitch),
            sourcePath: p.file.file_path,
          });
          await t.copyFiles([path], gesture);
        } else {
          await t.copyRowWithStoredSettings(p.file, gesture);
        }
      },
      multiCopy: () => latest.current.multiCopy?.() ?? false,
      multiInsert: () => latest.current.multiInsert?.() ?? false,
      stopPlayback: () => stop(),
      setCopyStatus,
      setInsertStatus,
    });
    // The controller reads everything else through refs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.transfers]);

  // The engine holds one sound at a time. A held row is heard, so its peek
  // view takes the engine over; the selected file stops first and, once the
  // hold ends, loads again (paused) with its region kept.
  const [regionAfterPeek, setRegionAfterPeek] = useState<{ fileId: number; region: Region | null } | null>(null);
  const peekedRef = useRef<{ peek: number | null; file: number }>({ peek: null, file: file.id });
  const peekIdNow = props.peekFile && props.peekFile.id !== file.id ? props.peekFile.id : null;
  useEffect(() => {
    const was = peekedRef.current;
    peekedRef.current = { peek: peekIdNow, file: file.id };
    // A committed hold makes the peeked row the selected file: that file loads on its own.
    if (was.file !== file.id) return;
    if (peekIdNow !== null && was.peek === null) {
      view.current?.stop();
    } else if (peekIdNow === null && was.peek !== null && props.playback) {
      setRegionAfterPeek({ fileId: file.id, region: regionRef.current });
      setAutoPlayOnRemount(false);
      setReload((r) => r + 1);
    }
  }, [peekIdNow, file.id, props.playback]);

  // The engine health prompts retry by reloading the view; playing goes on playing.
  const playingRef = useRef(playing);
  playingRef.current = playing;

  // A row held while nothing was shown is the file shown here: this view plays it while held, and
  // letting go without taking it stops it again.
  const peekSelf = props.peekFile?.id === file.id;
  const peekedSelfRef = useRef<number | null>(null);
  useEffect(() => {
    const was = peekedSelfRef.current;
    peekedSelfRef.current = peekSelf ? file.id : null;
    if (peekSelf && was !== file.id) {
      if (!playingRef.current) view.current?.playPause();
    } else if (!peekSelf && was === file.id && !latest.current.autoPlay) {
      stop();
    }
    // stop reads everything through refs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [peekSelf, file.id]);
  useEffect(
    () =>
      registerPreviewReload(() => {
        setAutoPlayOnRemount(playingRef.current);
        setReload((r) => r + 1);
      }),
    [],
  );

  // Focus coming back may mean the rendered region was deleted behind our back.
  useEffect(() => {
    if (!prerender) return;
    const onFocus = () => void prerender.confirmReady();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [prerender]);

  const resolveRegionPath = async (startMs: number, endMs: number): Promise<string | null> => {
    const s = settings.current;
    const key = regionKey(file.id, startMs, endMs, s.rate, s.preservePitch, enginePitch(s.preservePitch, s.pitch));
    if (!prerender) return null;
    // The press (or the window's focus) may have begun the on-disk check just now: a quick drag
    // waits for its answer rather than being told the render is not ready.
    const before = prerender.getSnapshot().ready;
    if (before && before.key === key && prerender.getSnapshot().checking.has(before.path)) await prerender.confirmReady();
    const snap = prerender.getSnapshot();
    return regionDragPath(snap.ready, key, snap.checking);
  };

  const startRegionDrag = async (path: string) => {
    const t = latest.current.transfers;
    if (!t) return;
    const gesture = t.newGesture();
    t.setDragActive(true);
    try {
      await t.dragOut([path], latest.current.dragImagePath ?? "", gesture);
    } finally {
      t.setDragActive(false);
      document.dispatchEvent(new PointerEvent("pointerup", { pointerId: 1, pointerType: "mouse", clientX: 0, clientY: 0 }));
    }
  };

  const actions: PreviewActions = {
    playPause,
    returnToStart: () => {
      view.current?.returnToStart();
      if (!playing) transportStopped();
    },
    stop,
    copy: () => void controller?.copy(),
    insert: () => void controller?.insert(),
    adjustVolume: (d) => applyVolume(adjustVolume(settings.current.volume, d), "later"),
    adjustRate: (d) => applyRate(adjustRate(settings.current.rate, d), "later"),
    adjustPitch: (d) => {
      if (settings.current.preservePitch) applyPitch(adjustPitch(settings.current.pitch, d), "later");
    },
    togglePreservePitch: togglePreserve,
    resetPitchRate,
    clearRegion: () => view.current?.clearRegion(),
    toggleLoop,
    zoomIn: () => view.current?.zoomIn(),
    zoomOut: () => view.current?.zoomOut(),
    zoomFit: () => view.current?.zoomFit(),
    toggleNormalizeWave: toggleNormalize,
  };
  const actionsRef = props.actionsRef;
  if (actionsRef) actionsRef.current = actions;
  useEffect(
    () => () => {
      if (actionsRef) actionsRef.current = null;
    },
    [actionsRef],
  );

  const peeking = props.peekFile && props.peekFile.id !== file.id ? props.peekFile : null;
  const shown = peeking ?? file;
  const hasRegion = region !== null;
  const loopOn = hasRegion ? loopRegion : loopFile;
  const linked = !preservePitch;
  const banner =
    isUnreadable && props.sourceUnavailable !== false
      ? unavailableBanner(props.sourceUnavailableReason ?? unreadable?.reason)
      : null;

  const notifyUnsupported = (cls: PlaybackClass) => {
    const text = classText(cls);
    if (text) latest.current.onNotify?.(text, false);
  };
  const notifyDamaged = () => latest.current.onNotify?.(DAMAGED_FILE_TEXT, false);

  return (
    <section className="sonvex-preview" aria-label="Preview">
      <div className="sonvex-preview-head">
        <div className="sonvex-preview-title">
          <span className="sonvex-preview-name" title={shown.file_path}>
            {rowName(shown)}
          </span>
          {detail?.kind === "unavailable" && !peeking && (
            <span className="sonvex-coarse-marker" data-sonvex-detail="coarse" title={coarseMarkerTitle(detail.reason)}>
              coarse
            </span>
          )}
          <span className="sonvex-preview-format font-mono">{formatHeader(shown.sample_rate, shown.channels)}</span>
        </div>
        {peeking ? (
          <span className="sonvex-peek-badge">Previewing - release to return</span>
        ) : (
          <div className="sonvex-zoom-tools" title="Zoom waveform — also pinch or Ctrl/⌘+scroll over it">
            <span
              className={"sonvex-window-readout font-mono" + (zoom.stage === 0 ? " is-muted" : "")}
              title="Visible section (start – end of the current view)"
            >
              {viewWindow}
            </span>
            <button
              type="button"
              className={"sonvex-text-button sonvex-norm" + (normalize ? " is-on" : "")}
              aria-pressed={normalize}
              title={normalizeTitle(normalize)}
              onClick={toggleNormalize}
            >
              norm
            </button>
            <button
              type="button"
              className="sonvex-icon-button"
              aria-label="Zoom out"
              title="Zoom out (-)"
              disabled={!zoom.canZoomOut}
              onClick={() => view.current?.zoomOut()}
            >
              <MagnifyingGlassMinus size={13} />
            </button>
            <button
              type="button"
              className="sonvex-text-button font-mono sonvex-zoom-fit"
              title="Reset zoom to fit (Z)"
              disabled={zoom.stage === 0}
              onClick={() => view.current?.zoomFit()}
            >
              {zoom.stage === 0 ? "fit" : `${zoom.multiplier >= 10 ? Math.round(zoom.multiplier) : zoom.multiplier.toFixed(1)}×`}
            </button>
            <button
              type="button"
              className="sonvex-icon-button"
              aria-label="Zoom in"
              title="Zoom in (+)"
              disabled={!zoom.canZoomIn}
              onClick={() => view.current?.zoomIn()}
            >
              <MagnifyingGlassPlus size={13} />
            </button>
          </div>
        )}
      </div>

      <div className="sonvex-preview-wave">
        <div className={peeking ? "sonvex-hidden-wave" : undefined}>
          <WaveformView
            key={`${file.id}:${reload}`}
            ref={view}
            fileId={file.id}
            autoPlay={(props.autoPlay ?? false) || autoPlayOnRemount}
            initialVolume={volume}
            initialRate={rate}
            initialPreservePitch={preservePitch}
            initialPitch={enginePitch(preservePitch, pitch)}
            initialDuration={file.duration_seconds}
            initialRegion={regionAfterPeek?.fileId === file.id ? regionAfterPeek.region : (restored?.region ?? null)}
            initialSeek={seekOnReload ?? (restored && !restoredSeekUsed ? restored.seek : 0)}
            deferEngine={heldEngine}
            onEngineHoldRelease={releaseHold}
            onEngineRetry={retryEngine}
            enableRegions
            loopRegion={loopRegion}
            loopFile={loopFile}
            normalizeWave={normalize}
            fetchCoarsePeaks={props.fetchCoarsePeaks}
            playback={props.playback}
            analysis={props.analysis}
            onReady={(d) => {
              if (d > 0) setDuration(d);
              if (!heldEngine) {
                setRestoredSeekUsed(true);
                setSeekOnReload(null);
              }
            }}
            onOutputLost={() => latest.current.onNotify?.(OUTPUT_LOST_TEXT, false)}
            onPlayChange={(p) => {
              cursorMoving.current = p;
              setPlaying(p);
              latest.current.onPlayingChange?.(p);
            }}
            onTimeUpdate={(t) => {
              // The moving cursor's text is put in place in the animation frame that computed it,
              // so what is painted is never older than the frame that paints it; left to the
              // scheduler it would wait behind any long task and show an old time. The time a stop
              // leaves renders with the play state it comes with.
              if (cursorMoving.current) flushSync(() => setTime(t));
              else setTime(t);
              latest.current.onProgress?.(t);
            }}
            onFinish={transportStopped}
            onRegionChange={(r) => {
              // At once: a region drawn on a held file reloads the view with it before the next render.
              regionRef.current = r;
              setRegionOf({ fileId: fileIdRef.current, region: r });
            }}
            onRegionCreated={() => setLoop((l) => ({ ...loopFlagsFor(l, fileIdRef.current), region: false }))}
            resolveExportedRegionPath={resolveRegionPath}
            onRegionDragUnavailable={() => {
              if (heldSource) setHolds((h) => releaseSource(h, file.id));
              latest.current.onNotify?.(DRAG_NOT_READY_TEXT, false);
            }}
            onRegionDragIntent={() => void prerender?.confirmReady()}
            startRegionDrag={startRegionDrag}
            onUnavailable={(reason) => {
              setUnreadable({ fileId: file.id, reason });
              latest.current.onUnavailable?.(file.id, file.library_root ?? null, reason);
            }}
            onAvailable={() => latest.current.onAvailable?.(file.id)}
            onPlaybackUnsupported={notifyUnsupported}
            onPlaybackDamaged={notifyDamaged}
            onZoomChange={setZoom}
            onViewWindowChange={(a, b) => setViewWindow((prev) => (prev === visibleWindowText(a, b) ? prev : visibleWindowText(a, b)))}
            onDetailChange={setDetail}
          />
        </div>
        {peeking && (
          <div className="sonvex-peek-wave">
            <WaveformView
              key={`peek:${peeking.id}`}
              fileId={peeking.id}
              autoPlay
              initialVolume={volume}
              initialRate={1}
              initialPreservePitch
              initialPitch={0}
              initialDuration={peeking.duration_seconds}
              normalizeWave={normalize}
              fetchCoarsePeaks={props.fetchCoarsePeaks}
              playback={props.playback}
              onPlayChange={(p) => latest.current.onPlayingChange?.(p)}
              onTimeUpdate={(t) => latest.current.onProgress?.(t)}
              onUnavailable={(reason) =>
                latest.current.onUnavailable?.(peeking.id, peeking.library_root ?? null, reason)
              }
              onAvailable={() => latest.current.onAvailable?.(peeking.id)}
              onPlaybackUnsupported={notifyUnsupported}
              onPlaybackDamaged={notifyDamaged}
            />
          </div>
        )}
        {banner && (
          <div className="sonvex-unavailable-cover" role="alert">
            {/* One line of text: as loose children of the flex cover the body would lose its leading space. */}
            <p className="sonvex-unavailable-text">
              <span className="text-sonvex-orange">{banner.lead}</span>
              {banner.body}
            </p>
          </div>
        )}
      </div>

      <div className="sonvex-preview-controls">
        <div className="sonvex-transport">
          <button
            type="button"
            className="sonvex-play-button"
            aria-label={playing ? "Pause" : "Play"}
            title={playing ? "Pause (Space)" : "Play (Space)"}
            onPointerDown={pressPlay}
            onClick={clickPlay}
          >
            {playing ? <Pause size={16} weight="fill" /> : <Play size={16} weight="fill" />}
          </button>
          <button type="button" className="sonvex-icon-button" aria-label="Stop" title="Stop (0)" onClick={stop}>
            <Stop size={14} weight="fill" />
          </button>
          <button
            type="button"
            className={"sonvex-icon-button" + (loopOn ? " is-orange" : "")}
            aria-label="Loop"
            aria-pressed={loopOn}
            title={loopTitle(hasRegion, loopOn)}
            onClick={toggleLoop}
          >
            <Repeat size={14} />
          </button>
          <span className="sonvex-time font-mono">{timeReadout(time, duration)}</span>
        </div>

        <div className="sonvex-control-group" title={volumeTitle(volume)}>
          {volume === 0 ? <SpeakerSlash size={14} /> : <SpeakerHigh size={14} />}
          <input
            type="range"
            className="sonvex-slider sonvex-volume"
            aria-label="Volume"
            min={0}
            max={1}
            step={0.01}
            value={volume}
            onChange={(e) => applyVolume(Number(e.target.value), "now")}
          />
        </div>

        <div className="sonvex-control-group" title={rateTitle(rate)}>
          <span className="sonvex-label">Speed</span>
          <input
            type="range"
            className="sonvex-slider"
            aria-label="Speed"
            min={RATE_SLIDER.min}
            max={RATE_SLIDER.max}
            step={RATE_SLIDER.step}
            value={rate}
            onChange={(e) => applyRate(Number(e.target.value), "now")}
          />
          {rateEdit === null ? (
            <button
              type="button"
              className={"sonvex-readout font-mono" + (rate === 1 ? " is-muted" : " is-orange")}
              title="Click to reset, double-click to edit"
              onClick={(e) => e.detail === 1 && applyRate(1, "now")}
              onDoubleClick={() => setRateEdit(rate.toFixed(2))}
            >
              {rateReadout(rate)}
            </button>
          ) : (
            <input
              className="sonvex-readout-edit font-mono"
              aria-label="Speed value"
              autoFocus
              value={rateEdit}
              onChange={(e) => setRateEdit(e.target.value)}
              onBlur={() => {
                applyRate(commitTypedRate(rateEdit, rate), "now");
                setRateEdit(null);
              }}
              onKeyDown={(e) => {
                if (e.key === "Enter") (e.target as HTMLInputElement).blur();
                if (e.key === "Escape") {
                  e.stopPropagation();
                  setRateEdit(null);
                }
              }}
            />
          )}
        </div>

        <div
          className={"sonvex-control-group" + (linked ? " is-linked" : "")}
          title={linked ? LINKED_PITCH_TITLE : pitchTitle(pitch)}
        >
          <span className="sonvex-label">Pitch</span>
          <input
            type="range"
            className="sonvex-slider"
            aria-label="Pitch"
            min={-12}
            max={12}
            step={0.01}
            value={pitch}
            disabled={linked}
            onChange={(e) => applyPitch(clampPitch(Number(e.target.value)), "now")}
          />
          {pitchEdit === null ? (
            <button
              type="button"
              className={"sonvex-readout font-mono" + (pitch === 0 ? " is-muted" : " is-orange")}
              disabled={linked}
              title="Click to reset, double-click to edit"
              onClick={(e) => e.detail === 1 && applyPitch(0, "now")}
              onDoubleClick={() => setPitchEdit(pitch.toFixed(2))}
            >
              {signedPitch(pitch)}
            </button>
          ) : (
            <input
              className="sonvex-readout-edit font-mono"
              aria-label="Pitch value"
              autoFocus
              value={pitchEdit}
              onChange={(e) => setPitchEdit(e.target.value)}
              onBlur={() => {
                applyPitch(commitTypedPitch(pitchEdit, pitch), "now");
                setPitchEdit(null);
              }}
              onKeyDown={(e) => {
                if (e.key === "Enter") (e.target as HTMLInputElement).blur();
                if (e.key === "Escape") {
                  e.stopPropagation();
                  setPitchEdit(null);
                }
              }}
            />
          )}
        </div>

        <label
          className="sonvex-link-toggle"
          title="When on, pitch and rate move together (tape-speed) and the pitch slider is disabled. When off, rate keeps pitch and the pitch slider shifts pitch independently."
        >
          <input type="checkbox" className="sonvex-checkbox" checked={linked} onChange={togglePreserve} />
          Link pitch &amp; rate
        </label>

        <div className="sonvex-preview-actions">
          {props.onToggleFavorite && (
            <span className="sonvex-star-wrap">
              <button
                type="button"
                className={"sonvex-icon-button" + (props.isFavorited ? " is-blue" : "") + (props.favoriteFailure ? " is-failed" : "")}
                aria-label={favoriteStarTitle(!!props.isFavorited)}
                aria-pressed={!!props.isFavorited}
                title={favoriteStarTitle(!!props.isFavorited)}
                onClick={props.onToggleFavorite}
              >
                <Star size={14} weight={props.isFavorited ? "fill" : "regular"} />
              </button>
              {props.favoriteFailure && (
                <StarFailureNote text={props.favoriteFailure} side="above" onClose={props.onCloseFavoriteFailure} />
              )}
            </span>
          )}
          <button
            type="button"
            className="sonvex-action-button"
            title={copyButtonTitle(hasRegion)}
            disabled={!controller || copyStatus === "copying"}
            onClick={() => void controller?.copy()}
          >
            {copyStatus === "done" ? <Check size={13} /> : <Copy size={13} />}
            Copy
          </button>
          <button
            type="button"
            className="sonvex-action-button"
            title={insertButtonTitle(hasRegion)}
            disabled={!controller || insertStatus === "inserting"}
            onClick={() => void controller?.insert()}
          >
            {insertStatus === "done" ? <Check size={13} /> : <ArrowSquareIn size={13} />}
            Insert
          </button>
        </div>
      </div>

      <div className="sonvex-preview-foot font-mono">
        {region ? (
          <span className="sonvex-region-readout">
            {shortTime(region.start)} – {shortTime(region.end)} ({shortTime(region.end - region.start)})
            <button
              type="button"
              className="sonvex-chip-x"
              aria-label="Clear selection"
              title="Clear selection (Delete)"
              onClick={() => view.current?.clearRegion()}
            >
              <X size={10} />
            </button>
          </span>
        ) : (
          <span className="text-sonvex-muted">Drag across the waveform to select a region</span>
        )}
        {!peeking && (
          <span className="sonvex-playhead" title="Playhead position">
            {longTime(time)}
          </span>
        )}
      </div>
    </section>
  );
}
