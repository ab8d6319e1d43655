// The results' row density: stepped by the zoom control, the keyboard,
// Control/Command + wheel over the results (instead of scrolling the page) or a
// touchpad pinch over them; kept in storage. The density belongs to the root;
// the wheel and the pinch to the list.

import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import type { HostBridge } from "../bridge";
import { useHostEvent } from "../bridge/useHostEvent";
import {
  createRowZoomPinch,
  createRowZoomWheel,
  DENSITY_KEY,
  readDensity,
  stepDensity,
  type Density,
} from "../lib/appRootRules";
import { readStored, writeStored, type KeyValueStorage } from "../lib/hostTypes";

export function useRowDensity(storage: KeyValueStorage | null) {
  const [density, setDensity] = useState<Density>(() => readDensity(readStored(storage, DENSITY_KEY)));
  const changeDensity = useCallback(
    (step: -1 | 1) =>
      setDensity((d) => {
        const next = stepDensity(d, step);
        writeStored(storage, DENSITY_KEY, next);
        return next;
      }),
    [storage],
  );
  return { density, changeDensity };
}

/** Control/Command + wheel over the results steps the density. */
export function useRowZoomWheel(scrollRef: RefObject<HTMLElement>, changeDensity: (step: -1 | 1) => void): void {
  const changeDensityRef = useRef(changeDensity);
  changeDensityRef.current = changeDensity;

  useEffect(() => {
    const box = scrollRef.current;
    if (!box) return;
    const wheel = createRowZoomWheel();
    const onWheel = (e: WheelEvent) => {
      if (!e.ctrlKey && !e.metaKey) return;
      e.preventDefault();
      // The event's own time, when the user turned the wheel: a busy page handles notches turned
      // apart all at once, and the time of handling would take them for one burst.
      const step = wheel(e.deltaY, e.timeStamp || performance.now());
      if (step !== 0) changeDensityRef.current(step);
    };
    box.addEventListener("wheel", onWheel, { passive: false });
    return () => box.removeEventListener("wheel", onWheel);
  }, [scrollRef]);
}

/** The host's "window:pinch": a touchpad pinch over the window, its scale 1 at the start, in page pixels. */
export const PINCH_EVENT = "window:pinch";
export interface PinchEvent {
  phase: "begin" | "update" | "end";
  scale: number;
  x: number;
  y: number;
}

/**
 * A touchpad pinch that starts over the results steps the density. The web
 * view delivers no gesture events of its own: the host takes the pinch from
 * the desktop (the web view would magnify the whole page) and hands it over.
 */
export function useRowZoomPinch(
  bridge: Pick<HostBridge, "subscribe">,
  scrollRef: RefObject<HTMLElement>,
  changeDensity: (step: -1 | 1) => void,
): void {
  const [pinch] = useState(createRowZoomPinch);
  const over = useRef(false);
  useHostEvent<PinchEvent>(
    PINCH_EVENT,
    ({ payload: p }) => {
      if (p.phase === "begin") {
        const box = scrollRef.current;
        const hit = box ? document.elementFromPoint(p.x, p.y) : null;
        over.current = !!box && !!hit && box.contains(hit);
        pinch.begin(p.scale);
        return;
      }
      if (!over.current) return;
      if (p.phase === "end") {
        over.current = false;
        return;
      }
      const step = pinch.change(p.scale);
      if (step !== 0) changeDensity(step);
    },
    bridge,
  );
}
