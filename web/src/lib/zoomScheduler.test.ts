import { describe, expect, it } from "vitest";
import { createZoomScheduler } from "./zoomScheduler";

/** A hand-driven clock with timers and animation frames. */
function harness(cost: number, canZoom = () => true) {
  let now = 1000;
  let nextId = 1;
  const timers = new Map<number, { at: number; fn: () => void }>();
  const frames = new Map<number, () => void>();
  const applied: { stage: number; at: number }[] = [];
  const z = createZoomScheduler({
    now: () => now,
    setTimer: (fn, ms) => {
      timers.set(nextId, { at: now + ms, fn });
      return nextId++;
    },
    clearTimer: (id) => timers.delete(id as number),
    requestFrame: (fn) => {
      frames.set(nextId, fn);
      return nextId++;
    },
    cancelFrame: (id) => frames.delete(id as number),
    apply: (stage) => {
      if (!canZoom()) return false;
      applied.push({ stage, at: now });
      now += cost;
      return true;
    },
  });
  const frame = () => {
    const fns = [...frames.values()];
    frames.clear();
    fns.forEach((f) => f());
  };
  const advance = (ms: number) => {
    const until = now + ms;
    for (;;) {
      const due = [...timers.entries()].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      timers.delete(due[0]);
      now = due[1].at;
      due[1].fn();
    }
    now = until;
  };
  return { z, applied, frame, advance, timers, frames, time: () => now };
}

describe("zoom scheduler", () => {
  it("applies the first request on the next frame, not synchronously", () => {
    const h = harness(10);
    h.z.request(3);
    expect(h.applied).toEqual([]);
    h.frame();
    expect(h.applied).toEqual([{ stage: 3, at: 1000 }]);
  });

  it.each([
    // cost of the last application, ms it must wait after that one ended
    [50, 150],
    [100, 300],
    [400, 800],
  ])("after an application costing %s ms the next waits %s ms", (cost, wait) => {
    const h = harness(cost);
    h.z.request(1);
    h.frame();
    const ended = h.time();
    h.z.request(2);
    h.frame();
    expect(h.applied).toHaveLength(1);
    h.advance(wait - 1);
    h.frame();
    expect(h.applied).toHaveLength(1);
    h.advance(1);
    h.frame();
    expect(h.applied[1]).toEqual({ stage: 2, at: ended + wait });
  });

  it("coalesces requests made while waiting into the latest stage", () => {
    const h = harness(100);
    h.z.request(1);
    h.frame();
    h.z.request(2);
    h.z.request(3);
    h.z.request(4);
    h.advance(300);
    h.frame();
    expect(h.applied.map((a) => a.stage)).toEqual([1, 4]);
    expect(h.z.pending()).toBe(false);
  });

  it("does not throttle after a drawing that could not zoom", () => {
    let ready = false;
    const h = harness(100, () => ready);
    h.z.request(2);
    h.frame();
    expect(h.applied).toEqual([]);
    ready = true;
    h.z.request(2);
    h.frame();
    expect(h.applied.map((a) => a.stage)).toEqual([2]);
  });

  it("runs nothing after dispose", () => {
    const h = harness(100);
    h.z.request(1);
    h.frame();
    h.z.request(2);
    h.z.dispose();
    expect(h.timers.size).toBe(0);
    h.advance(1000);
    h.frame();
    expect(h.applied.map((a) => a.stage)).toEqual([1]);
  });
});
