// The results' row density: stepped by the zoom control, the keyboard, or
// Control/Command + wheel over the results (instead of scrolling the page);
// kept in storage. The density belongs to the root; the wheel to the list.

import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { createRowZoomWheel, DENSITY_KEY, readDensity, stepDensity, type Density } from "../lib/appRootRules";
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
      const step = wheel(e.deltaY, performance.now());
      if (step !== 0) changeDensityRef.current(step);
    };
    box.addEventListener("wheel", onWheel, { passive: false });
    return () => box.removeEventListener("wheel", onWheel);
  }, [scrollRef]);
}
