import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createHostBridge } from "../bridge";
import { createFakeIpc } from "../bridge/fakeIpc";
import { PINCH_EVENT, useRowZoomPinch, useRowZoomWheel } from "./useRowZoom";

// jsdom lays nothing out: the element under a point is whatever the test says.
const results = document.createElement("div");
const row = results.appendChild(document.createElement("div"));
const sidebar = document.createElement("div");
document.body.append(results, sidebar);

afterEach(() => {
  delete (document as { elementFromPoint?: unknown }).elementFromPoint;
});

function pinching(under: Element | null) {
  (document as { elementFromPoint?: unknown }).elementFromPoint = () => under;
  const ipc = createFakeIpc();
  const steps = vi.fn();
  renderHook(() => useRowZoomPinch(createHostBridge(() => ipc), { current: results }, steps));
  const send = (phase: string, scale: number) =>
    act(() => void ipc.__emit(PINCH_EVENT, { phase, scale, x: 40, y: 60 }));
  return { steps, send };
}

describe("a touchpad pinch from the host", () => {
  it("over the results, spreading steps to larger rows and pinching to smaller, each step a new start", () => {
    const { steps, send } = pinching(row);
    send("begin", 1);
    send("update", 1.1);
    send("update", 1.3);
    send("update", 1.4);
    send("update", 1.7);
    send("update", 1.3);
    send("update", 1.0);
    send("end", 1.0);
    expect(steps.mock.calls.map((c) => c[0])).toEqual([-1, -1, 1, 1]);
  });

  it("one that starts elsewhere leaves the rows alone", () => {
    const { steps, send } = pinching(sidebar);
    send("begin", 1);
    send("update", 2);
    send("update", 0.5);
    expect(steps).not.toHaveBeenCalled();
  });

  it("updates after the end wait for the next pinch over the results", () => {
    const { steps, send } = pinching(row);
    send("begin", 1);
    send("end", 1);
    send("update", 2);
    expect(steps).not.toHaveBeenCalled();
    send("begin", 1);
    send("update", 1.25);
    expect(steps).toHaveBeenCalledWith(-1);
  });
});

describe("Control and the wheel over the results", () => {
  afterEach(() => vi.useRealTimers());

  // Notches turned at the given times (ms) and handled together at `handledAt`, as a page busy
  // with something else takes them: each event carries the time it was turned.
  it.each<[string, number[], number, number[]]>([
    ["two notches turned 400 ms apart, handled late together, are two steps", [0, 400], 1500, [-1, -1]],
    ["three notches turned 200 ms apart, handled late together, are three steps", [0, 200, 400], 900, [-1, -1, -1]],
    ["two notches turned 50 ms apart are one burst, however late they are handled", [0, 50], 1500, [-1]],
  ])("%s", (_name, turnedAt, handledAt, expected) => {
    // Date stamps jsdom's events as they are made; performance is the page's clock of handling.
    vi.useFakeTimers({ now: 10_000, toFake: ["Date", "performance"] });
    const box = document.createElement("div");
    document.body.appendChild(box);
    const steps = vi.fn();
    const { unmount } = renderHook(() => useRowZoomWheel({ current: box }, steps));
    let clock = 0;
    const notches = turnedAt.map((t) => {
      vi.advanceTimersByTime(t - clock);
      clock = t;
      return new WheelEvent("wheel", { deltaY: -100, ctrlKey: true, cancelable: true });
    });
    vi.advanceTimersByTime(handledAt - clock);
    for (const e of notches) box.dispatchEvent(e);
    expect(steps.mock.calls.map((c) => c[0])).toEqual(expected);
    expect(notches.every((e) => e.defaultPrevented)).toBe(true);
    unmount();
    box.remove();
  });
});
