// One file's waveform in the preview panel: loads the sound into the host's
// audio engine, draws the coarse peaks at once and the engine's dense
// analysis as it arrives, zooms in stages, seeks on click, and lets the user
// select one region. The panel drives it through an imperative handle.

import { forwardRef, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState } from "react";
import WaveSurfer from "wavesurfer.js";
import RegionsPlugin, { type Region as WsRegion } from "wavesurfer.js/dist/plugins/regions.esm.js";
import TimelinePlugin from "wavesurfer.js/dist/plugins/timeline.esm.js";
import {
  coarseToWaveform,
  indexRamp,
  mergeWaveform,
  waveformRenderer,
  type AnalysisSnapshot,
  type WaveformRecord,
} from "../lib/analysisSnapshot";
import { browserTimers, sleep } from "../lib/hostTypes";
import { faultClass, loadFailureClass, type PlaybackClass } from "../lib/playbackErrorTable";
import { onRegionCreated, restorableRegion } from "../lib/regionSelection";
import { longTime, rulerTime } from "../lib/scopeHelpers";
import type { CoarsePeaks } from "../lib/sidecarTypes";
import {
  baseScale,
  COARSE_RETRY_DELAYS_MS,
  PEAKS_WAIT_FOR_SOUND_MS,
  detailChanged,
  detailOf,
  ENGINE_REFUSED_REASON,
  ENGINE_STOPPED_REASON,
  FIT_ZOOM,
  hoverLabelOnLeft,
  laneLayout,
  maxZoomStage,
  pixelsPerSecond,
  REDRAW_INTERVAL_MS,
  scrollToKeepInView,
  createPinchZoom,
  createWheelZoom,
  zoomCentre,
  zoomState,
  type Detail,
  type ZoomState,
} from "../lib/waveformRules";
import { followAnalysis, detailWatchdog, type AnalysisSource, type DetailVerdict } from "../services/denseWaveformClient";
import type { NativePlaybackHandle, Region } from "../services/nativePlayback";
import { recordNativeFault, recordNativeRefused } from "../services/previewEngineRecords";
import { FileUnavailableError } from "../services/sidecarClient";
import { attachRegionGestures } from "./regionGestures";
import { traceWaveform } from "../lib/automationTrace";
import { fitRuler, rulerIntervals } from "./rulerFit";
import { createZoomScheduler } from "../lib/zoomScheduler";

/** What the view needs of the audio engine. */
export interface WaveformPlayback {
  probeEngine(): Promise<string>;
  loadNative: (req: Parameters<import("../services/nativePlayback").NativePlaybackClient["loadNative"]>[0]) => Promise<NativePlaybackHandle>;
}

export interface WaveformViewProps {
  fileId: number;
  autoPlay?: boolean;
  initialVolume?: number;
  initialRate?: number;
  initialPreservePitch?: boolean;
  initialPitch?: number;
  initialDuration: number;
  initialRegion?: Region | null;
  /** Where playback starts (and the cursor rests) when the view is ready. */
  initialSeek?: number;
  enableRegions?: boolean;
  loopRegion?: boolean;
  loopFile?: boolean;
  visualOnly?: boolean;
  /**
   * Draws without loading the engine until the first play press (or a region drawn), which reports
   * `onEngineHoldRelease`.
   */
  deferEngine?: boolean;
  /** The held file should be loaded and played, from `from` seconds when given. */
  onEngineHoldRelease?: (from?: number) => void;
  /**
   * A play press after the engine was missing or stopped on this file, once a new probe finds an
   * engine: the view should be loaded again and play.
   */
  onEngineRetry?: () => void;
  normalizeWave?: boolean;
  fetchCoarsePeaks: (fileId: number) => Promise<CoarsePeaks>;
  playback?: WaveformPlayback | null;
  analysis?: AnalysisSource | null;
  onReady?: (duration: number) => void;
  onPlayChange?: (playing: boolean) => void;
  /** Playback stopped where it was because the audio output went away. */
  onOutputLost?: () => void;
  onTimeUpdate?: (seconds: number) => void;
  onFinish?: () => void;
  onRegionChange?: (region: Region | null) => void;
  onRegionCreated?: () => void;
  /** The rendered file of the region's bounds in whole ms, or null when it is not ready to drag. */
  resolveExportedRegionPath?: (startMs: number, endMs: number) => Promise<string | null>;
  onRegionDragUnavailable?: () => void;
  onRegionDragIntent?: () => void;
  /** Drags one rendered file out of the window. */
  startRegionDrag?: (path: string) => Promise<void>;
  onUnavailable?: (reason: "missing" | "unreachable") => void;
  onAvailable?: () => void;
  onPlaybackUnsupported?: (cls: PlaybackClass) => void;
  /** The loaded file is damaged and plays only the audio before the damage. */
  onPlaybackDamaged?: () => void;
  onZoomChange?: (zoom: ZoomState) => void;
  onViewWindowChange?: (start: number, end: number) => void;
  onDetailChange?: (detail: Detail) => void;
}

export interface WaveformHandle {
  playPause(): void;
  returnToStart(): void;
  stop(): void;
  clearRegion(): void;
  setVolume(volume: number): void;
  setPlaybackRate(rate: number, preservePitch: boolean): void;
  setPitch(semitones: number): void;
  zoomIn(): void;
  zoomOut(): void;
  zoomFit(): void;
}

const WAVE_COLOR = "#2A9DB8";
const PROGRESS_COLOR = "#0A3340";
const LANE_PROGRESS_COLOR = "#1E7A8F";
const CURSOR_COLOR = "#E0E0E6";
const REGION_COLOR = "rgba(212, 113, 58, 0.25)";
const TIMELINE_HEIGHT = 11;

export const WaveformView = forwardRef<WaveformHandle, WaveformViewProps>(function WaveformView(props, ref) {
  const containerRef = useRef<HTMLDivElement>(null);
  const latest = useRef(props);
  latest.current = props;
  const [hover, setHover] = useState<{ x: number; text: string; left: boolean } | null>(null);

  // Per-view state lives in one mutable record: it belongs to this file only.
  const s = useRef({
    ws: null as WaveSurfer | null,
    regions: null as RegionsPlugin | null,
    timeline: null as TimelinePlugin | null,
    handle: null as NativePlaybackHandle | null,
    noEngine: false,
    held: false,
    coarse: null as WaveformRecord | null,
    snapshot: null as AnalysisSnapshot | null,
    drawn: null as WaveformRecord | null,
    shape: "",
    verdict: null as DetailVerdict,
    engineReason: null as string | null,
    detail: null as Detail | null,
    region: null as { id: string; start: number; end: number } | null,
    stage: 0,
    appliedStage: 0,
    userScrolled: false,
    duration: 0,
    playIntent: false,
    readyReported: false,
    unavailableReported: false,
    volume: props.initialVolume ?? 0.8,
    rate: props.initialRate ?? 1,
    preservePitch: props.initialPreservePitch ?? true,
    pitch: props.initialPitch ?? 0,
    lastRedraw: 0,
    redrawTimer: null as ReturnType<typeof setTimeout> | null,
  });

  const regionRef = useRef<Region | null>(null);
  const loopRegionRef = useRef(props.loopRegion ?? false);
  const loopFileRef = useRef(props.loopFile ?? false);
  loopRegionRef.current = props.loopRegion ?? false;
  loopFileRef.current = props.loopFile ?? false;
  useEffect(() => {
    s.current.handle?.syncLoop();
  }, [props.loopRegion, props.loopFile]);

  const normalizeRef = useRef(props.normalizeWave ?? false);
  normalizeRef.current = props.normalizeWave ?? false;
  const redrawRef = useRef<(() => void) | null>(null);
  useEffect(() => {
    redrawRef.current?.();
  }, [props.normalizeWave]);

  // A layout effect: the engine load leaves before the browser paints the new panel, which on a
  // busy machine takes longer than the load itself.
  useLayoutEffect(() => {
    const st = s.current;
    // Each load is its own run: replies of an earlier run (a remount) are ignored.
    const run = { alive: true };
    const abort = new AbortController();
    const p = () => latest.current;
    let unfollow: (() => void) | null = null;
    let detachGestures: (() => void) | null = null;
    const watchdog = detailWatchdog((v) => {
      st.verdict = v;
      refreshDetail();
    });

    function reportUnavailable(reason: "missing" | "unreachable") {
      if (st.unavailableReported) return;
      st.unavailableReported = true;
      p().onUnavailable?.(reason);
    }

    function refreshDetail() {
      const next = detailOf({ drawn: st.drawn, verdict: st.verdict, snapshot: st.snapshot, engineReason: st.engineReason });
      if (next && detailChanged(st.detail, next)) {
        st.detail = next;
        p().onDetailChange?.(next);
      }
    }

    function reportWindow() {
      const ws = st.ws;
      if (!ws || st.duration <= 0) return;
      if (st.stage === 0) {
        p().onViewWindowChange?.(0, st.duration);
        return;
      }
      const wrapper = ws.getWrapper();
      const scroller = wrapper.parentElement;
      const width = wrapper.clientWidth || 1;
      const left = scroller?.scrollLeft ?? 0;
      const visible = scroller?.clientWidth ?? width;
      p().onViewWindowChange?.((left / width) * st.duration, ((left + visible) / width) * st.duration);
    }

    function shapeOf(rec: WaveformRecord) {
      return `${rec.channels.length}x${rec.buckets}`;
    }

    function redraw() {
      const ws = st.ws;
      if (!ws || !st.drawn) return;
      const shape = shapeOf(st.drawn);
      if (shape !== st.shape) {
        st.shape = shape;
        ws.load("", indexRamp(st.drawn.channels.length, st.drawn.buckets), st.duration).catch(() =>
          console.warn("[sonvex-preview] wave channel swap failed"),
        );
        return;
      }
      const now = performance.now();
      const draw = () => {
        st.redrawTimer = null;
        st.lastRedraw = performance.now();
        // Same shape: the canvases are drawn again from the current record.
        ws.setOptions({});
      };
      if (st.redrawTimer) return;
      const wait = Math.max(0, REDRAW_INTERVAL_MS - (now - st.lastRedraw));
      st.redrawTimer = setTimeout(draw, wait);
    }

    function newData() {
      if (!st.coarse && !st.snapshot) return;
      st.drawn = mergeWaveform(st.coarse, st.snapshot);
      traceWaveform({
        fileId: p().fileId,
        source: st.drawn.source,
        buckets: st.drawn.buckets,
        channels: st.drawn.channels.length,
        trueMinMax: st.drawn.trueMinMax,
        covered: st.drawn.coveredFraction,
        coarse: st.coarse !== null,
        at: performance.now(),
      });
      refreshDetail();
      if (st.ws) redraw();
      else build();
    }

    function build() {
      const el = containerRef.current;
      if (st.ws || !el || !st.drawn) return;
      if (st.duration <= 0) st.duration = p().initialDuration;
      if (st.duration <= 0) return;
      const channels = st.drawn.channels.length;
      const lanes = laneLayout(channels);
      const render = waveformRenderer(() => st.drawn, () => normalizeRef.current);
      const width0 = el.clientWidth || 1;
      const timeline = TimelinePlugin.create({
        ...rulerIntervals(width0 / st.duration),
        height: TIMELINE_HEIGHT,
        timeOffset: 0,
        formatTimeCallback: rulerTime,
        style: { color: "#6B6B78", fontSize: "9px", fontFamily: '"JetBrains Mono", "SF Mono", monospace' },
      });
      const plugins: NonNullable<ConstructorParameters<typeof WaveSurfer>[0]["plugins"]> = [timeline];
      let regions: RegionsPlugin | null = null;
      if (p().enableRegions) {
        regions = RegionsPlugin.create();
        plugins.push(regions);
      }
      st.shape = shapeOf(st.drawn);
      const ws = WaveSurfer.create({
        container: el,
        height: lanes.laneHeight,
        waveColor: WAVE_COLOR,
        progressColor: channels >= 2 ? LANE_PROGRESS_COLOR : PROGRESS_COLOR,
        cursorColor: CURSOR_COLOR,
        cursorWidth: 1,
        interact: !p().visualOnly,
        autoScroll: false,
        autoCenter: false,
        hideScrollbar: false,
        renderFunction: render as never,
        peaks: indexRamp(channels, st.drawn.buckets),
        duration: st.duration,
        splitChannels:
          channels >= 2
            ? Array.from({ length: channels }, () => ({
                height: lanes.laneHeight,
                waveColor: WAVE_COLOR,
                progressColor: LANE_PROGRESS_COLOR,
              }))
            : undefined,
        plugins,
      });
      st.ws = ws;
      st.timeline = timeline;
      st.regions = regions;
      ws.on("interaction", (t) => onClickAt(t));
      let rulerSig = "";
      const refit = () =>
        requestAnimationFrame(() => {
          const root = st.ws?.getWrapper().querySelector<HTMLElement>('[part="timeline"]');
          if (root) rulerSig = fitRuler(root, st.ws!.getWrapper().scrollWidth, rulerSig);
        });
      timeline.on("ready", refit);
      ws.on("scroll", () => {
        reportWindow();
        refit();
      });
      ws.on("ready", () => {
        applyStage(st.stage);
        if (!st.handle && st.noEngine) readyGate();
      });
      if (regions) wireRegions(regions);
      if (st.noEngine || st.handle) readyGate();
    }

    function wireRegions(regions: RegionsPlugin) {
      let restoring = false;
      // The region a drag across the waveform is drawing; it is made at the release.
      let drawing: WsRegion | null = null;
      let drawingStarts = false;
      const initial = restorableRegion(p().initialRegion ?? null);
      const add = (b: { start: number; end: number }) =>
        regions.addRegion({ start: b.start, end: b.end, color: REGION_COLOR, drag: false, resize: true });
      st.ws?.once("ready", () => {
        if (!initial) return;
        restoring = true;
        add(initial);
        restoring = false;
      });
      function adopt(r: WsRegion, restored: boolean) {
        for (const other of regions.getRegions()) if (other !== r) other.remove();
        setRegion(r);
        const then = onRegionCreated(restored, st.held);
        if (then.notifyCreated) p().onRegionCreated?.();
        // A held engine is loaded for the new region and plays it from its start.
        if (then.releaseEngineHold) p().onEngineHoldRelease?.(r.start);
        else if (then.auditionFromStart) audition(r.start);
      }
      regions.on("region-created", (r: WsRegion) => {
        // A region being drawn is made when the drag ends.
        if (drawingStarts) return;
        adopt(r, restoring);
      });
      /** The drag across the waveform: drawn as it goes, made at the release exactly as drawn. */
      function select(b: { start: number; end: number } | null, final: boolean) {
        // A region of no length would be drawn as a marker, without edges to resize.
        if (!drawing && b && b.end > b.start) {
          drawingStarts = true;
          try {
            drawing = add(b);
          } finally {
            drawingStarts = false;
          }
        } else if (drawing && b) drawing.setOptions({ start: b.start, end: b.end });
        if (!final || !drawing) return;
        const r = drawing;
        drawing = null;
        // Back where it began: nothing is selected, and the region there was stays.
        if (b) {
          adopt(r, false);
          return;
        }
        const el = r.element;
        r.remove();
        // The plugin puts a new region's element in view on a timer of its own, even after the
        // region was removed: a drag let go at once would leave it drawn.
        setTimeout(() => el?.remove(), 0);
      }
      regions.on("region-updated", (r: WsRegion) => {
        setRegion(r);
        audition(r.start);
      });
      detachGestures = attachRegionGestures({
        wrapper: () => st.ws?.getWrapper() ?? null,
        scroller: () => st.ws?.getWrapper().parentElement ?? null,
        duration: () => st.duration,
        region: () => regions.getRegions()[0] ?? null,
        onBounds: (_bounds, final) => {
          const r = regions.getRegions()[0];
          if (!r) return;
          setRegion(r);
          // What is drawn is what plays: the region's own start, wherever the scrolling left it.
          if (final) audition(r.start);
        },
        onSelect: select,
        onDragIntent: () => p().onRegionDragIntent?.(),
        resolvePath: (a, b) => p().resolveExportedRegionPath?.(a, b) ?? Promise.resolve(null),
        onDragUnavailable: () => p().onRegionDragUnavailable?.(),
        startDrag: (path) => p().startRegionDrag?.(path) ?? Promise.resolve(),
      });
      regions.on("region-removed", (r: WsRegion) => {
        if (st.region?.id === r.id) {
          st.region = null;
          regionRef.current = null;
        }
      });
    }

    function setRegion(r: WsRegion) {
      if (r.element) r.element.style.cursor = "grab";
      st.region = { id: r.id, start: r.start, end: r.end };
      regionRef.current = { start: r.start, end: r.end };
      st.handle?.syncLoop();
      p().onRegionChange?.({ start: r.start, end: r.end });
    }

    function audition(t: number) {
      const h = st.handle;
      if (!h) st.ws?.setTime(t);
      else if (!h.isLive()) st.playIntent = false;
      else h.audition(t);
    }

    function onClickAt(t: number) {
      if (p().visualOnly) return;
      const h = st.handle;
      if (h && !h.isLive() && (h.isPlaying() || !p().enableRegions)) {
        st.playIntent = false;
        return;
      }
      if (!h) {
        st.ws?.setTime(t);
        return;
      }
      if (!p().enableRegions && !h.isPlaying()) h.audition(t);
      else h.seek(t);
    }

    /** A zoomed waveform follows the playhead unless a region edge is being dragged. */
    function keepInView(t: number) {
      const ws = st.ws;
      if (!ws || st.stage === 0 || st.duration <= 0 || document.body.dataset.sonvexEdgeDrag === "1") return;
      const wrapper = ws.getWrapper();
      const scroller = wrapper.parentElement;
      if (!scroller) return;
      const target = scrollToKeepInView({
        time: t,
        pxPerSecond: wrapper.scrollWidth / st.duration,
        scrollLeft: scroller.scrollLeft,
        viewWidth: scroller.clientWidth,
        totalWidth: wrapper.scrollWidth,
      });
      if (target !== null) scroller.scrollLeft = target;
    }

    function readyGate() {
      if (st.readyReported) return;
      const h = st.handle;
      const seek = p().initialSeek ?? 0;
      if (h) {
        st.readyReported = true;
        p().onReady?.(h.duration);
        if (p().autoPlay || st.playIntent) {
          st.playIntent = false;
          if (!h.isLive()) return;
          if (seek > 0.01) h.audition(seek);
          else h.playFromStart();
        } else if (seek > 0.01) h.seek(seek);
        return;
      }
      if (st.ws && st.ws.getDuration() > 0) {
        st.readyReported = true;
        if (seek > 0.01) st.ws.setTime(seek);
        p().onReady?.(st.ws.getDuration());
      }
    }

    function applyStage(stage: number): boolean {
      const ws = st.ws;
      const el = containerRef.current;
      if (!ws || !el || st.duration <= 0 || el.clientWidth <= 0) return false;
      const base = baseScale(el.clientWidth, st.duration);
      // The ruler's spacing follows the zoom; the plugin redraws from its options.
      const tl = st.timeline as unknown as { options?: Record<string, unknown> } | null;
      if (tl?.options) Object.assign(tl.options, rulerIntervals(stage === 0 ? base : pixelsPerSecond(base, stage)));
      try {
        // Fit is no fixed scale: the waveform follows its container when the window is resized.
        ws.zoom(stage === 0 ? 0 : pixelsPerSecond(base, stage));
      } catch {
        // Not drawn yet; the stage is applied on the next ready.
        return false;
      }
      const previous = st.appliedStage;
      st.appliedStage = stage;
      if (stage > 0) {
        const scroller = ws.getWrapper().parentElement;
        const before = scrollerWindow(scroller, previous === 0 ? base : pixelsPerSecond(base, previous));
        const centre = zoomCentre({
          previousStage: previous,
          userScrolled: st.userScrolled,
          viewMiddle: before ? (before.start + before.end) / 2 : ws.getCurrentTime(),
          region: st.region,
          currentTime: ws.getCurrentTime(),
        });
        ws.setScrollTime(Math.max(0, centre - (el.clientWidth / pixelsPerSecond(base, stage)) / 2));
      }
      reportWindow();
      return true;
    }

    /** The seconds a scroll container showed at the given scale (read before the zoom moved it). */
    function scrollerWindow(scroller: HTMLElement | null, pxPerSecond: number): { start: number; end: number } | null {
      if (!scroller || !(pxPerSecond > 0)) return null;
      return { start: scroller.scrollLeft / pxPerSecond, end: (scroller.scrollLeft + scroller.clientWidth) / pxPerSecond };
    }

    // A view that plays at once puts the sound first: drawing the peaks takes the page long enough
    // on a busy machine that the engine's answers, and the play after them, would wait behind it.
    let engineSettled = () => {};
    const engineReady = new Promise<void>((resolve) => {
      engineSettled = resolve;
    });
    const soundFirst = (p().autoPlay ?? false) && !!p().playback && !p().deferEngine && !p().visualOnly;

    async function loadCoarse() {
      const delays = [0, ...COARSE_RETRY_DELAYS_MS];
      for (let i = 0; i < delays.length; i++) {
        if (delays[i] > 0) await sleep(browserTimers, delays[i]);
        if (!run.alive) return;
        try {
          const peaks = await p().fetchCoarsePeaks(p().fileId);
          if (soundFirst) await Promise.race([engineReady, sleep(browserTimers, PEAKS_WAIT_FOR_SOUND_MS)]);
          if (!run.alive) return;
          st.coarse = coarseToWaveform(peaks.peaks);
          newData();
          return;
        } catch (e) {
          if (e instanceof FileUnavailableError) {
            if (run.alive) reportUnavailable(e.reason);
            return;
          }
        }
      }
      if (run.alive && !st.ws) console.warn("[sonvex-preview] waveform peaks failed");
    }

    async function loadEngine() {
      try {
        await startEngine();
      } finally {
        engineSettled();
      }
    }

    async function startEngine() {
      const playback = p().playback;
      if (p().visualOnly) return;
      if (p().deferEngine) {
        // Held: drawn and ready without an engine; the first play press releases it.
        st.held = true;
        st.noEngine = true;
        readyGate();
        return;
      }
      if (!playback) {
        st.noEngine = true;
        readyGate();
        return;
      }
      let verdict: string;
      try {
        verdict = await playback.probeEngine();
      } catch {
        verdict = "absent";
      }
      if (!run.alive) return;
      if (verdict !== "present") {
        st.noEngine = true;
        readyGate();
        return;
      }
      try {
        const handle = await playback.loadNative({
          fileId: p().fileId,
          view: {
            onPlayChange: (playing) => p().onPlayChange?.(playing),
            onTimeUpdate: (t) => p().onTimeUpdate?.(t),
            onFinish: () => p().onFinish?.(),
            onOutputLost: () => p().onOutputLost?.(),
            setCursor: (t) => {
              st.ws?.setTime(Math.min(t, st.duration || t));
              keepInView(t);
            },
          },
          region: regionRef,
          loopRegion: loopRegionRef,
          loopFile: loopFileRef,
          initial: { volume: st.volume, rate: st.rate, preservePitch: st.preservePitch, pitch: st.pitch },
          onFault: (code, detail) => {
            if (!run.alive) return;
            recordNativeFault(p().fileId, code, detail);
            const wasPlaying = st.handle?.isPlaying() ?? false;
            st.handle?.dispose();
            st.handle = null;
            st.noEngine = true;
            st.engineReason = ENGINE_STOPPED_REASON;
            if (wasPlaying) p().onPlayChange?.(false);
            console.warn(`[sonvex-preview] native engine fault (${code}) - playback stops`);
            if (faultClass(code) === "decode") p().onPlaybackUnsupported?.("decode");
            refreshDetail();
          },
          signal: abort.signal,
        });
        if (!run.alive) {
          handle.dispose();
          return;
        }
        if (!handle.isLive()) {
          handle.dispose();
          st.noEngine = true;
          readyGate();
          return;
        }
        st.handle = handle;
        p().onAvailable?.();
        if (handle.damaged !== null) p().onPlaybackDamaged?.();
        st.duration = handle.duration;
        const source = p().analysis;
        if (source) {
          watchdog.armed();
          unfollow = followAnalysis(handle.sourceGen, source, (snap) => {
            if (!run.alive) return;
            st.snapshot = snap;
            watchdog.noteUpdate(snap);
            newData();
          });
        }
        if (!st.ws) build();
        readyGate();
      } catch (error) {
        if (!run.alive) return;
        recordNativeRefused(p().fileId, error);
        console.warn("[sonvex-preview] native engine refused this file - nothing will play it", error);
        const cls = loadFailureClass(error);
        if (cls === "missing" || cls === "unavailable") {
          reportUnavailable(cls === "missing" ? "missing" : "unreachable");
          return;
        }
        if (cls === "format" || cls === "read") p().onPlaybackUnsupported?.(cls);
        st.engineReason = ENGINE_REFUSED_REASON;
        st.noEngine = true;
        refreshDetail();
        readyGate();
      }
    }

    const ops: WaveformHandle = {
      playPause() {
        if (st.held) {
          p().onEngineHoldRelease?.();
          return;
        }
        const h = st.handle;
        if (h) {
          if (h.isLive()) h.playPause();
          else if (h.isPlaying()) h.playPause();
          else st.playIntent = false;
          return;
        }
        if (!st.readyReported) {
          st.playIntent = !st.playIntent;
          return;
        }
        // No engine, or it stopped on this file (the output went away, say): ask again, and load
        // the file anew when one answers.
        const playback = p().playback;
        if (!st.noEngine || p().visualOnly || !playback) return;
        void playback.probeEngine().then(
          (verdict) => {
            if (run.alive && verdict === "present") p().onEngineRetry?.();
          },
          () => {},
        );
      },
      returnToStart() {
        const start = st.region?.start ?? 0;
        const h = st.handle;
        if (h && h.isPlaying()) {
          if (h.isLive()) h.audition(start);
          else st.playIntent = false;
        } else ops.stop();
      },
      stop() {
        st.playIntent = false;
        if (st.handle) st.handle.stop();
        else st.ws?.setTime(st.region?.start ?? 0);
      },
      clearRegion() {
        st.regions?.clearRegions();
        st.region = null;
        regionRef.current = null;
        p().onRegionChange?.(null);
        st.handle?.regionCleared();
      },
      setVolume(v) {
        st.volume = v;
        st.handle?.setVolume(v);
      },
      setPlaybackRate(rate, preservePitch) {
        st.rate = rate;
        st.preservePitch = preservePitch;
        st.handle?.setRate(rate, preservePitch);
      },
      setPitch(semitones) {
        st.pitch = semitones;
        st.handle?.setPitch(semitones);
      },
      zoomIn: () => zoomTo(st.stage + 1),
      zoomOut: () => zoomTo(st.stage - 1),
      zoomFit: () => zoomTo(0),
    };

    function zoomTo(requested: number) {
      const el = containerRef.current;
      const width = el?.clientWidth ?? 0;
      const max = st.duration > 0 && width > 0 ? maxZoomStage(width, st.duration) : 0;
      const z = zoomState(requested, max);
      p().onZoomChange?.(z);
      if (z.stage === st.stage) return;
      st.stage = z.stage;
      zoomScheduler.request(z.stage);
    }

    const zoomScheduler = createZoomScheduler({
      now: () => performance.now(),
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
      requestFrame: (fn) => requestAnimationFrame(() => fn()),
      cancelFrame: (id) => cancelAnimationFrame(id as number),
      apply: (stage) => run.alive && applyStage(stage),
    });

    // A resized container changes the base scale: the stage is applied again at the new width
    // (and the ruler spaced for it), and the zoom limits are reported anew.
    let observedWidth = 0;
    const resizeObserver =
      typeof ResizeObserver === "undefined"
        ? null
        : new ResizeObserver(() => {
            const width = containerRef.current?.clientWidth ?? 0;
            if (!run.alive || width === observedWidth) return;
            observedWidth = width;
            if (!st.ws || st.duration <= 0 || width <= 0) return;
            const z = zoomState(st.stage, maxZoomStage(width, st.duration));
            st.stage = z.stage;
            p().onZoomChange?.(z);
            zoomScheduler.request(st.stage);
          });
    if (containerRef.current) resizeObserver?.observe(containerRef.current);

    opsRef.current = ops;
    redrawRef.current = redraw;
    p().onZoomChange?.(FIT_ZOOM);
    void loadEngine();
    void loadCoarse();

    return () => {
      run.alive = false;
      resizeObserver?.disconnect();
      abort.abort();
      unfollow?.();
      detachGestures?.();
      watchdog.dispose();
      zoomScheduler.dispose();
      if (st.redrawTimer) clearTimeout(st.redrawTimer);
      if (st.handle) {
        if (st.handle.isPlaying()) p().onPlayChange?.(false);
        st.handle.stop();
        st.handle.dispose();
      }
      st.ws?.destroy();
      Object.assign(st, {
        ws: null,
        regions: null,
        timeline: null,
        handle: null,
        coarse: null,
        snapshot: null,
        drawn: null,
        shape: "",
        detail: null,
        region: null,
        readyReported: false,
        unavailableReported: false,
        noEngine: false,
        held: false,
        engineReason: null,
        verdict: null,
        stage: 0,
        appliedStage: 0,
        userScrolled: false,
        duration: 0,
      });
      opsRef.current = null;
      redrawRef.current = null;
    };
  }, []);

  const opsRef = useRef<WaveformHandle | null>(null);

  // Control/Command + wheel and the web view's pinch step through the zoom stages.
  const outerRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = outerRef.current;
    if (!el || latest.current.visualOnly) return;
    const wheel = createWheelZoom();
    const pinch = createPinchZoom();
    const step = (s: -1 | 0 | 1) => {
      if (s === 1) opsRef.current?.zoomIn();
      else if (s === -1) opsRef.current?.zoomOut();
    };
    const onWheel = (e: WheelEvent) => {
      if (!e.ctrlKey && !e.metaKey) {
        // A plain wheel that moves sideways scrolls the zoomed waveform by hand.
        if (e.deltaX !== 0 || e.shiftKey) s.current.userScrolled = true;
        return;
      }
      e.preventDefault();
      step(wheel(e.deltaY, performance.now()));
    };
    const onGestureStart = (e: Event) => {
      e.preventDefault();
      pinch.begin((e as Event & { scale?: number }).scale ?? 1);
    };
    const onGestureChange = (e: Event) => {
      e.preventDefault();
      step(pinch.update((e as Event & { scale?: number }).scale ?? 1));
    };
    // A press on the scroll container itself (not the waveform inside it) is a press on its scroll bar.
    const onPointerDown = (e: PointerEvent) => {
      const scroller = s.current.ws?.getWrapper().parentElement;
      if (scroller && e.target === scroller) s.current.userScrolled = true;
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    el.addEventListener("pointerdown", onPointerDown, true);
    el.addEventListener("gesturestart", onGestureStart);
    el.addEventListener("gesturechange", onGestureChange);
    return () => {
      el.removeEventListener("wheel", onWheel);
      el.removeEventListener("pointerdown", onPointerDown, true);
      el.removeEventListener("gesturestart", onGestureStart);
      el.removeEventListener("gesturechange", onGestureChange);
    };
  }, []);

  useImperativeHandle(
    ref,
    () => ({
      playPause: () => opsRef.current?.playPause(),
      returnToStart: () => opsRef.current?.returnToStart(),
      stop: () => opsRef.current?.stop(),
      clearRegion: () => opsRef.current?.clearRegion(),
      setVolume: (v) => opsRef.current?.setVolume(v),
      setPlaybackRate: (r, pp) => opsRef.current?.setPlaybackRate(r, pp),
      setPitch: (x) => opsRef.current?.setPitch(x),
      zoomIn: () => opsRef.current?.zoomIn(),
      zoomOut: () => opsRef.current?.zoomOut(),
      zoomFit: () => opsRef.current?.zoomFit(),
    }),
    [],
  );

  return (
    <div
      ref={outerRef}
      className="sonvex-waveform"
      onPointerMove={(e) => {
        const el = containerRef.current;
        const st = s.current;
        if (!el || st.duration <= 0 || !st.ws) return;
        const box = el.getBoundingClientRect();
        const x = e.clientX - box.left;
        const scroller = st.ws.getWrapper().parentElement;
        const total = st.ws.getWrapper().clientWidth || box.width;
        const t = (((scroller?.scrollLeft ?? 0) + x) / total) * st.duration;
        const text = longTime(Math.max(0, Math.min(st.duration, t)));
        setHover({ x, text, left: hoverLabelOnLeft(x, text.length * 6 + 8, box.width) });
      }}
      onPointerLeave={() => setHover(null)}
    >
      <div ref={containerRef} className="sonvex-waveform-canvas" />
      {hover && (
        <div className="sonvex-hover-cursor" style={{ left: hover.x }}>
          <span className={"sonvex-hover-label" + (hover.left ? " is-left" : "")}>{hover.text}</span>
        </div>
      )}
    </div>
  );
});
