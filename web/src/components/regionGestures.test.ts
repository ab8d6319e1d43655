import { vi } from "vitest";
import { attachRegionGestures, pressTarget, timeAt, type EditableRegion, type RegionGestureDeps } from "./regionGestures";

if (typeof window.PointerEvent === "undefined") {
  (window as unknown as { PointerEvent: typeof MouseEvent }).PointerEvent = class extends MouseEvent {} as never;
}

function part(name: string): HTMLElement {
  const el = document.createElement("div");
  el.setAttribute("part", name);
  return el;
}

describe("press targets and pointer time", () => {
  it.each([
    [["region-handle region-handle-left"], "left"],
    [["region-handle region-handle-right", "region region-abc"], "right"],
    [["region region-abc"], "body"],
    [["marker region-abc"], null],
    [[], null],
  ])("%j is %s", (parts, expected) => {
    expect(pressTarget(parts.map(part))).toBe(expected);
  });

  it.each([
    [200, 10, 1],
    [50, 10, 0],
    [1200, 10, 10],
    [600, 10, 5],
  ])("x %d over a 1000 px wrapper at 100 px on a %d s file is %d s", (x, duration, t) => {
    expect(timeAt(x, { left: 100, width: 1000 }, duration)).toBeCloseTo(t);
  });
});

describe("edge drags and region drag-out", () => {
  let wrapper: HTMLElement;
  let scroller: HTMLElement;
  let region: EditableRegion & { setOptions: ReturnType<typeof vi.fn> };
  let handleLeft: HTMLElement;
  let handleRight: HTMLElement;
  let bodyEl: HTMLElement;
  let deps: RegionGestureDeps & Record<string, ReturnType<typeof vi.fn>>;
  let frames: ((t: number) => void)[];
  let clock: number;
  let detach: () => void;

  beforeEach(() => {
    scroller = document.createElement("div");
    wrapper = document.createElement("div");
    scroller.appendChild(wrapper);
    bodyEl = part("region region-1");
    handleLeft = part("region-handle region-handle-left");
    handleRight = part("region-handle region-handle-right");
    bodyEl.append(handleLeft, handleRight);
    wrapper.appendChild(bodyEl);
    document.body.appendChild(scroller);
    // A 10 s file drawn 2000 px wide inside a 1000 px view starting at x = 0.
    wrapper.getBoundingClientRect = () => ({ left: -scroller.scrollLeft, width: 2000 }) as DOMRect;
    scroller.getBoundingClientRect = () => ({ left: 0, right: 1000 }) as DOMRect;
    let scrollLeft = 0;
    Object.defineProperty(scroller, "scrollLeft", { get: () => scrollLeft, set: (v) => (scrollLeft = Math.max(0, Math.min(1000, v))) });
    region = {
      start: 2,
      end: 4,
      element: bodyEl,
      setOptions: vi.fn((o: { start?: number; end?: number }) => {
        region.start = o.start ?? region.start;
        region.end = o.end ?? region.end;
      }),
    };
    frames = [];
    clock = 0;
    deps = {
      wrapper: () => wrapper,
      scroller: () => scroller,
      duration: () => 10,
      region: () => region,
      onBounds: vi.fn(),
      onSelect: vi.fn(),
      onDragIntent: vi.fn(),
      resolvePath: vi.fn(() => Promise.resolve(null)),
      onDragUnavailable: vi.fn(),
      startDrag: vi.fn(() => Promise.resolve()),
      frames: { request: (fn: (t: number) => void) => frames.push(fn), cancel: () => {} },
      now: () => clock,
    } as never;
    detach = attachRegionGestures(deps);
  });
  afterEach(() => {
    detach();
    scroller.remove();
  });

  const flush = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  const down = (el: HTMLElement, x: number) => el.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, composed: true, button: 0, clientX: x }));
  const move = (x: number, buttons = 1) => document.dispatchEvent(new PointerEvent("pointermove", { bubbles: true, clientX: x, buttons }));
  const up = () => document.dispatchEvent(new PointerEvent("pointerup", { bubbles: true }));

  it("dragging the end edge left past the start swaps sides and never inverts the region", () => {
    down(handleRight, 800);
    move(600); // 3 s
    expect(region).toMatchObject({ start: 2, end: 3 });
    move(200); // 1 s: left of the anchor at 2 s
    expect(region).toMatchObject({ start: 1, end: 2 });
    expect(region.end).toBeGreaterThanOrEqual(region.start);
    up();
    expect(deps.onBounds).toHaveBeenLastCalledWith({ start: 1, end: 2 }, true);
  });

  it("a drag across the waveform keeps the time it was pressed at when the view scrolls under it", () => {
    const onSelect = deps.onSelect as unknown as ReturnType<typeof vi.fn>;
    down(wrapper, 300); // 1.5 s
    move(302);
    expect(onSelect).not.toHaveBeenCalled(); // within the click's 3 px
    move(400); // 2 s
    expect(onSelect).toHaveBeenLastCalledWith({ start: 1.5, end: 2 }, false);
    scroller.scrollLeft = 500; // the wheel scrolled the view by 2.5 s while the button is held
    move(200); // 3.5 s now
    expect(onSelect).toHaveBeenLastCalledWith({ start: 1.5, end: 3.5 }, false);
    document.dispatchEvent(new PointerEvent("pointerup", { bubbles: true, clientX: 100 })); // 3 s
    expect(onSelect).toHaveBeenLastCalledWith({ start: 1.5, end: 3 }, true);
    expect(onSelect).toHaveBeenCalledTimes(3);
  });

  it("a move without a pressed button puts back the last bounds the user set", () => {
    down(handleLeft, 400);
    move(100); // start to 0.5 s
    expect(region).toMatchObject({ start: 0.5, end: 4 });
    region.start = 3; // the library moved it on its own
    move(900, 0);
    expect(region.setOptions).toHaveBeenLastCalledWith({ start: 0.5, end: 4 });
    expect(deps.onBounds).toHaveBeenLastCalledWith({ start: 0.5, end: 4 }, true);
  });

  it("a release outside the window after the view scrolled restores the user's bounds, not the scrolled ones", () => {
    down(handleRight, 800);
    move(1300); // the user put the end at 6.5 s, 300 px beyond the view
    frames.shift()!(1000);
    frames.shift()!(1050);
    expect(region.end).toBeGreaterThan(6.5);
    move(1300, 0);
    expect(region.setOptions).toHaveBeenLastCalledWith({ start: 2, end: 6.5 });
    expect(deps.onBounds).toHaveBeenLastCalledWith({ start: 2, end: 6.5 }, true);
  });

  it("a release in the page after the view scrolled reports the bounds as drawn, not the user's last ones", () => {
    down(handleRight, 800);
    move(1300); // the user put the end at 6.5 s, 300 px beyond the view
    frames.shift()!(1000); // the view scrolls 48 px, then 150 px, and the end goes with it
    frames.shift()!(1050);
    expect(region.end).toBeCloseTo(((1300 + 198) / 2000) * 10);
    vi.mocked(deps.onBounds).mockClear();
    up();
    expect(vi.mocked(deps.onBounds).mock.calls).toEqual([[{ start: 2, end: region.end }, true]]);
    expect(region.end).toBeCloseTo(7.49);
  });

  it("entering the body announces the drag once per visit; a press without entering announces it too", () => {
    const hover = (el: Element) =>
      el.dispatchEvent(new PointerEvent("pointermove", { bubbles: true, composed: true, clientX: 500, buttons: 0 }));
    hover(wrapper);
    expect(deps.onDragIntent).not.toHaveBeenCalled();
    hover(bodyEl);
    hover(bodyEl);
    hover(handleLeft);
    expect(deps.onDragIntent).toHaveBeenCalledTimes(1);
    // Pressed where it already rests: nothing new to confirm.
    down(bodyEl, 500);
    expect(deps.onDragIntent).toHaveBeenCalledTimes(1);
    up();
    hover(wrapper);
    hover(bodyEl);
    expect(deps.onDragIntent).toHaveBeenCalledTimes(2);
    // Gone out of the window and pressed on the body on the way back: the press announces it.
    document.dispatchEvent(new PointerEvent("pointerout", { bubbles: true, relatedTarget: null }));
    down(bodyEl, 500);
    expect(deps.onDragIntent).toHaveBeenCalledTimes(3);
  });

  it("an edge held beyond the view scrolls it, capped at 150 px per 50 ms, and stops 2 s after the last move", () => {
    down(handleRight, 800);
    move(1300); // 300 px beyond the right side
    frames.shift()!(1000); // first frame counts 16 ms
    expect(scroller.scrollLeft).toBeCloseTo(150 * (16 / 50));
    const after = scroller.scrollLeft;
    frames.shift()!(1050);
    expect(scroller.scrollLeft).toBeCloseTo(after + 150);
    expect(region.end).toBeCloseTo(((1300 + scroller.scrollLeft) / 2000) * 10);
    clock = 2001;
    const resting = scroller.scrollLeft;
    frames.shift()!(1100);
    expect(scroller.scrollLeft).toBe(resting);
  });

  it("the body does not seek: a drag with no rendered file says so, one with a file drags it", async () => {
    const wrapperDown = vi.fn();
    wrapper.addEventListener("pointerdown", wrapperDown);
    down(bodyEl, 500);
    expect(wrapperDown).not.toHaveBeenCalled();
    expect(deps.onDragIntent).toHaveBeenCalled();
    move(510);
    expect(deps.resolvePath).toHaveBeenCalledWith(2000, 4000);
    await flush();
    expect(deps.onDragUnavailable).toHaveBeenCalledTimes(1);
    expect(deps.startDrag).not.toHaveBeenCalled();
    up();

    (deps.resolvePath as unknown as ReturnType<typeof vi.fn>).mockResolvedValue("/cache/region.wav");
    down(bodyEl, 500);
    move(502);
    await flush();
    expect(deps.startDrag).not.toHaveBeenCalled();
    move(520);
    await flush();
    expect(deps.startDrag).toHaveBeenCalledWith("/cache/region.wav");
  });

  it("a drag begun while the path is being confirmed starts once it is, unless the button came up first", async () => {
    const answers: ((path: string | null) => void)[] = [];
    (deps.resolvePath as unknown as ReturnType<typeof vi.fn>).mockImplementation(
      () => new Promise<string | null>((resolve) => answers.push(resolve)),
    );
    // Held through the wait: the drag starts with the confirmed path, and no "not ready" notice.
    down(bodyEl, 500);
    move(520);
    move(540);
    await flush();
    expect(deps.resolvePath).toHaveBeenCalledTimes(1);
    expect(deps.startDrag).not.toHaveBeenCalled();
    answers[0]("/cache/region.wav");
    await flush();
    expect(deps.startDrag).toHaveBeenCalledWith("/cache/region.wav");
    expect(deps.onDragUnavailable).not.toHaveBeenCalled();

    // Let go during the wait: neither a drag nor a notice, whatever the answer.
    down(bodyEl, 500);
    move(520);
    up();
    answers[1]("/cache/region.wav");
    await flush();
    expect(deps.startDrag).toHaveBeenCalledTimes(1);
    down(bodyEl, 500);
    move(520);
    up();
    answers[2](null);
    await flush();
    expect(deps.onDragUnavailable).not.toHaveBeenCalled();
  });

  const click = (el: HTMLElement) => el.dispatchEvent(new MouseEvent("click", { bubbles: true, composed: true }));

  it("the click that ends a press on the body does not reach the waveform", () => {
    const clicked = vi.fn();
    wrapper.addEventListener("click", clicked);
    down(bodyEl, 500);
    up();
    click(bodyEl);
    expect(clicked).not.toHaveBeenCalled();
    click(wrapper);
    expect(clicked).toHaveBeenCalledTimes(1);
  });

  it("a drag out of the window whose release never reaches the page leaves the next click alone", async () => {
    const clicked = vi.fn();
    wrapper.addEventListener("click", clicked);
    (deps.resolvePath as unknown as ReturnType<typeof vi.fn>).mockResolvedValue("/cache/region.wav");
    down(bodyEl, 500);
    move(520);
    await flush();
    expect(deps.startDrag).toHaveBeenCalledTimes(1);
    // The drop happened in another program; the drag ends with no release and no click here.
    await Promise.resolve();
    await Promise.resolve();
    // The next press reaches the page without its pointerdown: only its click arrives.
    click(wrapper);
    expect(clicked).toHaveBeenCalledTimes(1);
  });

  it("an edge released outside the window leaves the next click alone", () => {
    const clicked = vi.fn();
    wrapper.addEventListener("click", clicked);
    down(handleRight, 800);
    move(900);
    move(900, 0); // the button came up elsewhere
    click(wrapper);
    expect(clicked).toHaveBeenCalledTimes(1);
  });
});
