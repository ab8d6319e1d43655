// The small control floating over the results that steps the row density.
// It fades back while the user scrolls and comes forward when the pointer
// rests over a still list; its menu is driven by arrow keys.

import { useEffect, useRef, useState, type RefObject } from "react";
import { menuArrowFocus, ROW_ZOOM_SETTLE_MS, rowZoomOpacity, type Density } from "../lib/appRootRules";
import { triggerTitle } from "../lib/tooltips";
import { Rows } from "./icons";

export interface RowZoomControlProps {
  density: Density;
  onStep: (step: -1 | 1) => void;
  /** The results pane whose hover and scrolling set the control's opacity. */
  paneRef: RefObject<HTMLElement>;
  now?: () => number;
}

export function RowZoomControl({ density, onStep, paneRef, now = () => performance.now() }: RowZoomControlProps) {
  const [open, setOpen] = useState(false);
  const [pointerOver, setPointerOver] = useState(false);
  const [lastScrollAt, setLastScrollAt] = useState(-Infinity);
  const [, setTick] = useState(0);
  const rootRef = useRef<HTMLDivElement>(null);
  const triggerRef = useRef<HTMLButtonElement>(null);
  const itemRefs = useRef<(HTMLButtonElement | null)[]>([]);
  const enabled = [density !== "ultra", density !== "spacious"];

  // Hover and scrolling anywhere in the pane (scroll does not bubble, so capture it).
  useEffect(() => {
    const pane = paneRef.current;
    if (!pane) return;
    let settle: ReturnType<typeof setTimeout> | null = null;
    const enter = () => setPointerOver(true);
    const leave = () => setPointerOver(false);
    const scrolled = () => {
      setLastScrollAt(now());
      if (settle) clearTimeout(settle);
      settle = setTimeout(() => setTick((t) => t + 1), ROW_ZOOM_SETTLE_MS);
    };
    pane.addEventListener("pointerenter", enter);
    pane.addEventListener("pointerleave", leave);
    pane.addEventListener("scroll", scrolled, true);
    return () => {
      if (settle) clearTimeout(settle);
      pane.removeEventListener("pointerenter", enter);
      pane.removeEventListener("pointerleave", leave);
      pane.removeEventListener("scroll", scrolled, true);
    };
    // The clock is fixed for the control's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [paneRef]);

  // On opening, focus the first enabled button; a press outside closes.
  useEffect(() => {
    if (!open) return;
    itemRefs.current[enabled.indexOf(true)]?.focus();
    const outside = (e: PointerEvent) => {
      if (!rootRef.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", outside, true);
    return () => {
      document.removeEventListener("pointerdown", outside, true);
    };
    // Only the opening moves focus.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const onMenuKey = (e: React.KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      setOpen(false);
      triggerRef.current?.focus();
      return;
    }
    const current = itemRefs.current.findIndex((b) => b === document.activeElement);
    const next = menuArrowFocus(e.key, enabled, current);
    if (next !== null) {
      e.preventDefault();
      itemRefs.current[next]?.focus();
    }
    // Keys typed in the menu stay in it, except the application's Command/Control shortcuts.
    if (!e.ctrlKey && !e.metaKey) {
      e.stopPropagation();
      e.nativeEvent.stopImmediatePropagation();
    }
  };

  const opacity = rowZoomOpacity({ open, pointerOver, lastScrollAt, now: now() });
  const items: { label: string; title: string; step: -1 | 1 }[] = [
    { label: "Zoom out", title: "Zoom out - smaller rows, more results", step: 1 },
    { label: "Zoom in", title: "Zoom in - larger rows", step: -1 },
  ];
  return (
    <div ref={rootRef} className={"sonvex-row-zoom" + (open ? " is-open" : "")} style={{ opacity }}>
      <button
        ref={triggerRef}
        type="button"
        className="sonvex-icon-button"
        aria-label="Zoom controls"
        aria-haspopup="menu"
        aria-expanded={open}
        title={triggerTitle("Zoom rows", open)}
        onClick={() => setOpen((o) => !o)}
      >
        <Rows size={13} />
      </button>
      {open && (
        <div className="sonvex-row-zoom-menu" role="menu" aria-label="Row zoom" onKeyDown={onMenuKey}>
          {items.map((item, i) => (
            <button
              key={item.label}
              ref={(el) => {
                itemRefs.current[i] = el;
              }}
              type="button"
              role="menuitem"
              className="sonvex-text-button"
              aria-description={item.title}
              disabled={!enabled[i]}
              onClick={() => onStep(item.step)}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
