import { describe, expect, it } from "vitest";
import {
  auditionTarget,
  autoScrollDelta,
  dragEdge,
  edgePinnedToBoundary,
  frameTime,
  nearContainer,
  onRegionCreated,
  regionMs,
  restorableRegion,
} from "./regionSelection";

describe("edge drag", () => {
  it.each([
    [2, 3.5, { start: 2, end: 3.5, moving: "end" }],
    [2, 1.2, { start: 1.2, end: 2, moving: "start" }],
    [2, -4, { start: 0, end: 2, moving: "start" }],
    [2, 99, { start: 2, end: 10, moving: "end" }],
  ])("anchor %s, pointer %s", (anchor, pointer, expected) => {
    expect(dragEdge(anchor, pointer, 10)).toEqual(expected);
  });

  it("pins an edge at the file's boundary while the pointer is beyond that side", () => {
    const base = { duration: 10, waveformLeft: 100, waveformRight: 900 };
    expect(edgePinnedToBoundary({ ...base, edgeTime: 0, pointerX: 80 })).toBe(true);
    expect(edgePinnedToBoundary({ ...base, edgeTime: 0.2, pointerX: 80 })).toBe(false);
    expect(edgePinnedToBoundary({ ...base, edgeTime: 10, pointerX: 950 })).toBe(true);
    expect(edgePinnedToBoundary({ ...base, edgeTime: 10, pointerX: 500 })).toBe(false);
  });
});

describe("automatic scrolling", () => {
  const at = { containerLeft: 0, containerRight: 500, lastMoveAt: 0 };
  it("scrolls 150 px per 50 ms of frame time for a pointer 300 px beyond the right side", () => {
    expect(autoScrollDelta({ ...at, pointerX: 800, now: 100, frameMs: 50 })).toBe(150);
    expect(autoScrollDelta({ ...at, pointerX: 800, now: 100, frameMs: 16 })).toBeCloseTo(48);
    expect(autoScrollDelta({ ...at, pointerX: -20, now: 100, frameMs: 50 })).toBe(-20);
    expect(autoScrollDelta({ ...at, pointerX: 300, now: 100, frameMs: 50 })).toBe(0);
  });

  it("stops 2000 ms after the pointer last moved", () => {
    expect(autoScrollDelta({ ...at, pointerX: 800, now: 2000, frameMs: 16 })).not.toBe(0);
    expect(autoScrollDelta({ ...at, pointerX: 800, now: 2001, frameMs: 16 })).toBe(0);
  });

  it("takes 16 ms for the first frame and caps frames at 100 ms", () => {
    expect(frameTime(null, 5000)).toBe(16);
    expect(frameTime(1000, 1033)).toBe(33);
    expect(frameTime(1000, 1500)).toBe(100);
  });

  it("tracks presses within 8 px of the container", () => {
    const rect = { left: 10, top: 10, right: 110, bottom: 60 };
    expect(nearContainer(2, 30, rect)).toBe(true);
    expect(nearContainer(1, 30, rect)).toBe(false);
    expect(nearContainer(50, 69, rect)).toBe(false);
  });
});

describe("region life", () => {
  it.each([
    [false, false, { notifyCreated: true, releaseEngineHold: false, auditionFromStart: true }],
    [false, true, { notifyCreated: true, releaseEngineHold: true, auditionFromStart: false }],
    [true, true, { notifyCreated: false, releaseEngineHold: false, auditionFromStart: false }],
  ])("restored %s, held %s", (restored, held, expected) => {
    expect(onRegionCreated(restored, held)).toEqual(expected);
  });

  it("restores only regions with a positive length and keys them in whole ms", () => {
    expect(restorableRegion({ start: 2, end: 2 })).toBeNull();
    expect(restorableRegion(null)).toBeNull();
    expect(restorableRegion({ start: 1, end: 2 })).toEqual({ start: 1, end: 2 });
    expect(regionMs({ start: 1.0004, end: 2.0005 })).toEqual({ startMs: 1000, endMs: 2001 });
  });

  it("auditions only through a live handle", () => {
    expect(auditionTarget(null)).toBe("cursor");
    expect(auditionTarget({ isLive: () => false })).toBe("forget-intents");
    expect(auditionTarget({ isLive: () => true })).toBe("audition");
  });
});
