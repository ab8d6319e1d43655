// The sidebar's width: the stored one, narrowed to what the window leaves, and
// changed by dragging the handle beside it or by its arrow keys (kept in
// storage as it changes).

import { useEffect, useState } from "react";
import {
  dragSidebarWidth,
  effectiveSidebarWidth,
  keyedSidebarWidth,
  maxSidebarWidth,
  readSidebarWidth,
  SIDEBAR_WIDTH_KEY,
} from "../lib/appRootRules";
import { readStored, writeStored, type KeyValueStorage } from "../lib/hostTypes";

export function useSidebarWidth(storage: KeyValueStorage | null) {
  const [storedWidth, setStoredWidth] = useState(() => readSidebarWidth(readStored(storage, SIDEBAR_WIDTH_KEY)));
  const [windowWidth, setWindowWidth] = useState(() => (typeof window === "undefined" ? 1200 : window.innerWidth));

  useEffect(() => {
    const onResize = () => setWindowWidth(window.innerWidth);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  const width = effectiveSidebarWidth(storedWidth, windowWidth);
  const startResize = (e: React.PointerEvent) => {
    const startX = e.clientX;
    const startWidth = width;
    (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
    document.body.classList.add("is-col-resizing");
    const move = (ev: PointerEvent) => {
      const w = dragSidebarWidth(startWidth, ev.clientX - startX, window.innerWidth);
      setStoredWidth(w);
      writeStored(storage, SIDEBAR_WIDTH_KEY, String(w));
    };
    const up = () => {
      document.body.classList.remove("is-col-resizing");
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", up);
  };
  const resizeByKey = (e: React.KeyboardEvent) => {
    const w = keyedSidebarWidth(width, e.key, e.shiftKey, window.innerWidth);
    if (w === null || e.ctrlKey || e.metaKey || e.altKey) return;
    // The handle's arrows are its own, not the page's shortcuts.
    e.preventDefault();
    e.stopPropagation();
    setStoredWidth(w);
    writeStored(storage, SIDEBAR_WIDTH_KEY, String(w));
  };
  return { width, maxWidth: maxSidebarWidth(windowWidth), startResize, resizeByKey };
}
