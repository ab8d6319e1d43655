// Test helpers for the waveform view: a stand-in for the waveform library and
// its Regions and Timeline plugins (jsdom has no canvas), driven the way the
// real one would be, and a playback handle that records what it is asked.
//
//   vi.mock("wavesurfer.js", async () => (await import("./fakeWaveform")).waveSurferModule);
//   vi.mock("wavesurfer.js/dist/plugins/regions.esm.js", async () => (await import("./fakeWaveform")).regionsModule);
//   vi.mock("wavesurfer.js/dist/plugins/timeline.esm.js", async () => (await import("./fakeWaveform")).timelineModule);

import { vi } from "vitest";

type Handler = (...args: unknown[]) => void;

function emitter() {
  const handlers = new Map<string, Handler[]>();
  return {
    on(ev: string, fn: Handler) {
      handlers.set(ev, [...(handlers.get(ev) ?? []), fn]);
      return () => handlers.set(ev, (handlers.get(ev) ?? []).filter((h) => h !== fn));
    },
    emit(ev: string, ...args: unknown[]) {
      for (const fn of handlers.get(ev) ?? []) fn(...args);
    },
  };
}

export interface FakeRegion {
  id: string;
  start: number;
  end: number;
  element: HTMLElement;
  remove(): void;
  setOptions(o: { start?: number; end?: number }): void;
}

export function createFakeRegions() {
  const events = emitter();
  let regions: FakeRegion[] = [];
  let next = 1;
  const plugin = {
    on: events.on,
    emit: events.emit,
    getRegions: () => regions,
    clearRegions: vi.fn(() => [...regions].forEach((r) => r.remove())),
    /** Adds a region as the library does: it is created (and announced) at once. */
    addRegion: vi.fn((o: { start: number; end: number }) => {
      const element = document.createElement("div");
      element.setAttribute("part", "region");
      // Its edges are handles inside the body, as the library draws them.
      for (const side of ["left", "right"]) {
        const handle = document.createElement("div");
        handle.setAttribute("part", `region-handle region-handle-${side}`);
        element.appendChild(handle);
      }
      const region: FakeRegion = {
        id: `region-${next++}`,
        start: o.start,
        end: o.end,
        element,
        remove() {
          regions = regions.filter((r) => r !== region);
          events.emit("region-removed", region);
        },
        setOptions(p) {
          region.start = p.start ?? region.start;
          region.end = p.end ?? region.end;
        },
      };
      regions.push(region);
      events.emit("region-created", region);
      return region;
    }),
  };
  return plugin;
}

export type FakeRegions = ReturnType<typeof createFakeRegions>;

export interface FakeWave {
  options: { duration: number; peaks: unknown };
  createdAt: number;
  regions: FakeRegions | null;
  on(ev: string, fn: Handler): () => void;
  once(ev: string, fn: Handler): () => void;
  emit(ev: string, ...args: unknown[]): void;
  setTime: ReturnType<typeof vi.fn>;
  zoom: ReturnType<typeof vi.fn>;
  setScrollTime: ReturnType<typeof vi.fn>;
  setOptions: ReturnType<typeof vi.fn>;
  load: ReturnType<typeof vi.fn>;
  destroy: ReturnType<typeof vi.fn>;
  getWrapper(): HTMLElement;
  getDuration(): number;
  getCurrentTime(): number;
}

/** Every waveform the view created, newest last. */
export const fakeWaves: FakeWave[] = [];

function createWave(opts: { duration: number; peaks: unknown; plugins?: unknown[] }): FakeWave {
  const events = emitter();
  const scroller = document.createElement("div");
  const wrapper = document.createElement("div");
  scroller.appendChild(wrapper);
  const regions = (opts.plugins ?? []).find((p) => (p as { addRegion?: unknown }).addRegion) as FakeRegions | undefined;
  const wave: FakeWave = {
    options: opts,
    createdAt: Date.now(),
    regions: regions ?? null,
    on: events.on,
    once: (ev, fn) => {
      const off = events.on(ev, (...a) => {
        off();
        fn(...a);
      });
      return off;
    },
    emit: events.emit,
    setTime: vi.fn(),
    zoom: vi.fn(),
    setScrollTime: vi.fn(),
    setOptions: vi.fn(),
    load: vi.fn(() => Promise.resolve()),
    destroy: vi.fn(),
    getWrapper: () => wrapper,
    getDuration: () => opts.duration,
    getCurrentTime: () => 0,
  };
  fakeWaves.push(wave);
  return wave;
}

export const waveSurferModule = { default: { create: createWave } };
export const regionsModule = { default: { create: createFakeRegions } };
export const timelineModule = { default: { create: () => ({ on: vi.fn() }) } };

/** A live playback handle of a 2.5 s file that records every call. */
export function fakeHandle() {
  return {
    duration: 2.5,
    sourceGen: 1,
    damaged: null as string | null,
    isLive: () => true,
    isPlaying: vi.fn(() => false),
    playPause: vi.fn(),
    playFromStart: vi.fn(),
    audition: vi.fn(),
    seek: vi.fn(),
    stop: vi.fn(),
    regionCleared: vi.fn(),
    syncLoop: vi.fn(),
    setVolume: vi.fn(),
    setRate: vi.fn(),
    setPitch: vi.fn(),
    dispose: vi.fn(),
  };
}
