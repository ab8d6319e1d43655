// A region dragged across the waveform, with the real waveform library and its Regions plugin
// (jsdom lays nothing out: the wrapper's box is what each row says, as a zoom and a scroll
// would leave it).

import { act, render } from "@testing-library/react";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeHandle } from "./fakeWaveform";
import { WaveformView, type WaveformViewProps } from "./WaveformView";

const DURATION = 10;
/** The view's box on the page: the visible part of the waveform. */
const VIEW_LEFT = 40;
const VIEW_WIDTH = 1000;

if (typeof window.PointerEvent === "undefined") {
  (window as unknown as { PointerEvent: typeof MouseEvent }).PointerEvent = class extends MouseEvent {} as never;
}

// What the library needs of a browser that jsdom leaves out.
const restore: (() => void)[] = [];
function patch<T extends object, K extends keyof T>(owner: T, key: K, value: T[K]) {
  const had = Object.getOwnPropertyDescriptor(owner, key);
  Object.defineProperty(owner, key, { value, configurable: true, writable: true });
  restore.push(() => (had ? Object.defineProperty(owner, key, had) : delete owner[key]));
}

/** The waveform drawn `width` px wide, scrolled by `scroll` px, in the view. */
const layout = { wrapper: null as HTMLElement | null, width: 1000, scroll: 0 };

beforeAll(() => {
  vi.stubGlobal("matchMedia", () => ({ matches: false, addEventListener() {}, removeEventListener() {} }));
  vi.stubGlobal("ResizeObserver", class { observe() {} unobserve() {} disconnect() {} });
  vi.stubGlobal("AudioBuffer", class { copyFromChannel() {} copyToChannel() {} });
  patch(HTMLCanvasElement.prototype, "getContext", (() => new Proxy({}, { get: () => () => {} })) as never);
  patch(HTMLMediaElement.prototype, "pause", () => {});
  patch(HTMLMediaElement.prototype, "load", () => {});
  const box = Element.prototype.getBoundingClientRect;
  // The wrapper and the layers across its whole width (the regions' among them).
  patch(Element.prototype, "getBoundingClientRect", function (this: Element) {
    const w = layout.wrapper;
    if (w && (this === w || this.parentElement === w)) {
      const left = VIEW_LEFT - layout.scroll;
      return { left, right: left + layout.width, width: layout.width, top: 0, bottom: 48, height: 48, x: left, y: 0 } as DOMRect;
    }
    return box.call(this);
  });
  // The widths the regions plugin reads to decide whether a region is in view.
  const clientWidth = Object.getOwnPropertyDescriptor(Element.prototype, "clientWidth")!;
  Object.defineProperty(Element.prototype, "clientWidth", {
    configurable: true,
    get(this: Element) {
      const w = layout.wrapper;
      if (w && (this === w || this.parentElement === w)) return layout.width;
      if (w && this === w.parentElement) return VIEW_WIDTH;
      return clientWidth.get!.call(this);
    },
  });
  restore.push(() => Object.defineProperty(Element.prototype, "clientWidth", clientWidth));
});
afterAll(() => {
  vi.unstubAllGlobals();
  restore.splice(0).reverse().forEach((undo) => undo());
});

const peaks = () => Promise.resolve({ channels: 1, peaks: [new Float32Array([0.2, 0.6, 0.3, 0.1])] });

async function showView() {
  const handle = { ...fakeHandle(), duration: DURATION };
  let loop: { current: { start: number; end: number } | null } | null = null;
  const playback = {
    probeEngine: vi.fn(() => Promise.resolve("present")),
    loadNative: vi.fn((req: { region: typeof loop }) => {
      loop = req.region;
      return Promise.resolve(handle);
    }),
  } as unknown as NonNullable<WaveformViewProps["playback"]>;
  const onRegionChange = vi.fn();
  const onRegionCreated = vi.fn();
  const view = render(
    <WaveformView
      fileId={7}
      initialDuration={DURATION}
      enableRegions
      fetchCoarsePeaks={peaks}
      playback={playback}
      onRegionChange={onRegionChange}
      onRegionCreated={onRegionCreated}
    />,
  );
  // The engine's answer, the peaks, and the library's own load of them.
  for (let i = 0; i < 5; i++) await act(() => new Promise((r) => setTimeout(r, 0)));
  const root = view.container.querySelector(".sonvex-waveform-canvas > div")!.shadowRoot!;
  const wrapper = root.querySelector<HTMLElement>(".wrapper")!;
  layout.wrapper = wrapper;
  const scroller = wrapper.parentElement!;
  Object.defineProperty(scroller, "scrollLeft", { configurable: true, get: () => layout.scroll, set: () => {} });
  const regions = () => Array.from(root.querySelectorAll<HTMLElement>("[part~=region]"));
  return { handle, loop: () => loop?.current ?? null, onRegionChange, onRegionCreated, wrapper, regions, view };
}

const pointer = (type: string, target: EventTarget, x: number, buttons = 1) =>
  target.dispatchEvent(
    new PointerEvent(type, { bubbles: true, composed: true, cancelable: true, button: 0, buttons, clientX: x, clientY: 20 }),
  );

/**
 * Press at `from`, move through `via` (or eight even steps to `to`), release at `to`; then the click
 * it makes, and the turn after which the plugin puts a region in view.
 */
async function drag(wrapper: HTMLElement, from: number, to: number, via?: number[]) {
  const path = via ?? Array.from({ length: 8 }, (_, k) => from + ((to - from) * (k + 1)) / 8);
  act(() => {
    pointer("pointerdown", wrapper, from);
    for (const x of path) pointer("pointermove", document, x);
    pointer("pointerup", document, to, 0);
    wrapper.dispatchEvent(new MouseEvent("click", { bubbles: true, composed: true, clientX: to, clientY: 20 }));
  });
  await act(() => new Promise((r) => setTimeout(r, 0)));
}

/** The time under page x for the current layout. */
const timeAt = (x: number) => ((x - VIEW_LEFT + layout.scroll) / layout.width) * DURATION;

beforeEach(() => {
  layout.wrapper = null;
  layout.width = 1000;
  layout.scroll = 0;
});

describe("a region dragged across the waveform spans the press to the release", () => {
  // [name, waveform width px, scroll px, press x, release x, moves on the way (default: even steps)]
  it.each<[string, number, number, number, number, number[]?]>([
    ["whole file, to the right", 1000, 0, 290, 640],
    ["whole file, to the left", 1000, 0, 640, 290],
    ["zoomed 1.2^5, to the right", 2488.32, 700, 100, 873],
    ["zoomed 1.2^5, to the left", 2488.32, 700, 873, 100],
    ["zoomed to 2000 px a second, to the right", 20000, 12345, 512, 530],
    ["zoomed to 2000 px a second, to the left", 20000, 12345, 530, 512],
    ["past the release and back", 1000, 0, 300, 500, [320, 600, 700, 560, 500]],
    ["right first, then left past the press", 1000, 0, 500, 380, [520, 560, 440, 380]],
    ["left first, then right past the press", 2488.32, 700, 500, 700, [480, 420, 600, 700]],
    ["from inside the file to beyond its end", 1000, 0, 900, 1100],
    ["from inside the file to before its start", 2488.32, 0, 300, -50],
  ])("%s", async (_name, width, scroll, from, to, via) => {
    const v = await showView();
    layout.width = width;
    layout.scroll = scroll;
    const clamp = (t: number) => Math.min(Math.max(t, 0), DURATION);
    const start = clamp(timeAt(Math.min(from, to)));
    const end = clamp(timeAt(Math.max(from, to)));
    await drag(v.wrapper, from, to, via);

    // Reported (what the panel renders, exports and shows), heard, looped and drawn.
    const reported = v.onRegionChange.mock.calls.at(-1)?.[0] as { start: number; end: number } | undefined;
    expect.soft(reported?.start).toBeCloseTo(start, 9);
    expect.soft(reported?.end).toBeCloseTo(end, 9);
    expect.soft(v.onRegionCreated).toHaveBeenCalledTimes(1);
    expect.soft(v.handle.audition.mock.calls.at(-1)?.[0]).toBeCloseTo(start, 9);
    expect.soft(v.loop()?.start).toBeCloseTo(start, 9);
    expect.soft(v.loop()?.end).toBeCloseTo(end, 9);
    const drawn = v.regions();
    expect.soft(drawn).toHaveLength(1);
    expect.soft(parseFloat(drawn[0]?.style.left ?? "NaN")).toBeCloseTo((start / DURATION) * 100, 6);
    expect.soft(parseFloat(drawn[0]?.style.right ?? "NaN")).toBeCloseTo(((DURATION - end) / DURATION) * 100, 6);
    // The click the release makes is the drag's, not a seek.
    expect.soft(v.handle.seek).not.toHaveBeenCalled();
    v.view.unmount();
  });

  it("a second drag replaces the first region with its own press to release", async () => {
    const v = await showView();
    await drag(v.wrapper, 200, 400);
    await drag(v.wrapper, 700, 520);
    expect(v.regions()).toHaveLength(1);
    const reported = v.onRegionChange.mock.calls.at(-1)?.[0];
    expect(reported.start).toBeCloseTo(timeAt(520), 9);
    expect(reported.end).toBeCloseTo(timeAt(700), 9);
    expect(v.onRegionCreated).toHaveBeenCalledTimes(2);
    v.view.unmount();
  });

  it("a drag that comes back to where it was pressed selects nothing, and the region there was stays", async () => {
    const v = await showView();
    await drag(v.wrapper, 200, 400);
    v.onRegionChange.mockClear();
    await drag(v.wrapper, 600, 600, [650, 700, 600]);
    const drawn = v.regions();
    expect(drawn).toHaveLength(1);
    expect(parseFloat(drawn[0]?.style.left ?? "NaN")).toBeCloseTo((timeAt(200) / DURATION) * 100, 6);
    expect(v.onRegionCreated).toHaveBeenCalledTimes(1);
    expect(v.onRegionChange).not.toHaveBeenCalled();
    expect(v.handle.seek).not.toHaveBeenCalled();
    v.view.unmount();
  });

  it("a button let go outside the window ends the region where the pointer was last seen held", async () => {
    const v = await showView();
    act(() => {
      pointer("pointerdown", v.wrapper, 300);
      pointer("pointermove", document, 500);
      pointer("pointermove", document, 700);
      // Back over the page with the button up, and no release came here.
      pointer("pointermove", document, 900, 0);
    });
    await act(() => new Promise((r) => setTimeout(r, 0)));
    const reported = v.onRegionChange.mock.calls.at(-1)?.[0];
    expect(reported?.start).toBeCloseTo(timeAt(300), 9);
    expect(reported?.end).toBeCloseTo(timeAt(700), 9);
    expect(v.regions()).toHaveLength(1);
    v.view.unmount();
  });

  it.each<[string, number[]]>([
    ["a press and release in place", []],
    ["a move of 3 px and back", [443, 440]],
  ])("%s is a click that seeks, and draws no region", async (_name, via) => {
    const v = await showView();
    await drag(v.wrapper, 440, 440, via);
    expect(v.regions()).toHaveLength(0);
    expect(v.onRegionCreated).not.toHaveBeenCalled();
    expect(v.handle.seek.mock.calls.map((c) => c[0])).toEqual([expect.closeTo(timeAt(440), 9)]);
    v.view.unmount();
  });
});
