// The "Within" chip: the locked search-within layers, oldest first. When the
// chip row is too narrow the middle layers fold behind a "…" button whose menu
// lists every layer. Widths come from an invisible copy of the full chip.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import {
  WITHIN_CHIP_TITLE,
  WITHIN_RELEASE_TITLE,
  sameSlotBounds,
  sameWithinLayout,
  withinBounds,
  withinCurrentTitle,
  withinEllipsisTexts,
  withinLayerTitle,
  withinLayout,
  withinSequence,
  type SlotBounds,
  type WithinLayout,
  type WithinMeasure,
} from "../lib/queryChips";
import { Check, X } from "./icons";
import { triggerTitle } from "../lib/tooltips";

/** Reads the full copy's widths and the slot's width; null while nothing can be measured. */
export type WithinMeter = (ghost: HTMLElement, slot: HTMLElement) => { measure: WithinMeasure; width: number } | null;

const widthOf = (el: Element | null | undefined) => (el ? el.getBoundingClientRect().width : 0);

export const domWithinMeter: WithinMeter = (ghost, slot) => {
  const phrases = Array.from(ghost.querySelectorAll(".sonvex-within-phrase")).map(widthOf);
  const trail = widthOf(ghost.querySelector(".sonvex-within-trail"));
  const measure: WithinMeasure = {
    chrome: widthOf(ghost) - trail,
    phrases,
    sep: widthOf(ghost.querySelector(".sonvex-within-sep")),
    ellipsis: widthOf(ghost.querySelector(".sonvex-within-more")),
  };
  return { measure, width: slot.getBoundingClientRect().width };
};

export interface WithinChipProps {
  labels: string[];
  onJump: (index: number) => void;
  onRelease: () => void;
  mac: boolean;
  meter?: WithinMeter;
}

export function WithinChip({ labels, onJump, onRelease, mac, meter = domWithinMeter }: WithinChipProps) {
  const slotRef = useRef<HTMLDivElement>(null);
  const ghostRef = useRef<HTMLSpanElement>(null);
  const moreRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const [layout, setLayout] = useState<WithinLayout | null>(null);
  const [bounds, setBounds] = useState<SlotBounds | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  // The chip row clips its overflow, so the menu is placed on the page under the "…".
  const [menuAt, setMenuAt] = useState<{ top: number; left: number } | null>(null);
  useLayoutEffect(() => {
    if (!menuOpen) return;
    const r = moreRef.current?.getBoundingClientRect();
    setMenuAt(r ? { top: r.bottom + 4, left: r.left } : null);
  }, [menuOpen]);
  const labelsKey = JSON.stringify(labels);

  useLayoutEffect(() => {
    const run = () => {
      const ghost = ghostRef.current;
      const slot = slotRef.current;
      if (!ghost || !slot) return;
      const got = meter(ghost, slot);
      const nextLayout = got ? withinLayout(got.measure, got.width) : null;
      const nextBounds = got ? withinBounds(got.measure) : null;
      setLayout((old) => (sameWithinLayout(old, nextLayout) ? old : nextLayout));
      setBounds((old) => (sameSlotBounds(old, nextBounds) ? old : nextBounds));
    };
    run();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(run);
    if (slotRef.current) ro.observe(slotRef.current);
    if (ghostRef.current) ro.observe(ghostRef.current);
    return () => ro.disconnect();
  }, [labelsKey, meter]);

  const collapsed = layout?.kind === "collapsed";
  // The menu belongs to one set of layers in a folded chip.
  useEffect(() => setMenuOpen(false), [labelsKey]);
  useEffect(() => {
    if (!collapsed) setMenuOpen(false);
  }, [collapsed]);

  useEffect(() => {
    if (!menuOpen) return;
    const items = menuItems(menuRef.current);
    items[items.length - 1]?.focus();
    // Capture phase, so no other handler of the page sees this Escape.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      setMenuOpen(false);
      moreRef.current?.focus();
    };
    const onPress = (e: MouseEvent) => {
      if (!slotRef.current?.contains(e.target as Node)) setMenuOpen(false);
    };
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("mousedown", onPress, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("mousedown", onPress, true);
    };
  }, [menuOpen]);

  const n = labels.length;
  const sequence = withinSequence(layout ?? { kind: "full" }, n);
  const ellipsis = withinEllipsisTexts(n);
  const choose = (i: number) => {
    setMenuOpen(false);
    moreRef.current?.focus();
    if (i !== n - 1) onJump(i);
  };

  const phrase = (i: number) =>
    i === n - 1 ? (
      <span key={i} className="sonvex-within-phrase sonvex-within-current" title={labels[i]}>
        {labels[i]}
      </span>
    ) : (
      <button key={i} type="button" className="sonvex-within-phrase" title={withinLayerTitle(labels[i], mac)} onClick={() => onJump(i)}>
        {labels[i]}
      </button>
    );
  const withSeps = (parts: JSX.Element[]) =>
    parts.flatMap((el, k) =>
      k === 0
        ? [el]
        : [
            <span key={"s" + k} className="sonvex-within-sep" aria-hidden="true">
              ›
            </span>,
            el,
          ],
    );

  return (
    <div
      ref={slotRef}
      className="sonvex-within-slot"
      style={bounds ? { minWidth: bounds.min, maxWidth: bounds.max } : undefined}
    >
      {/* The full chip, laid out but never seen, gives the widths the layout works from. */}
      <span ref={ghostRef} className="sonvex-chip sonvex-chip-within is-ghost" aria-hidden="true">
        <span className="sonvex-label">Within</span>
        <span className="sonvex-within-trail">
          {withSeps(
            labels.map((l, i) => (
              <span key={i} className="sonvex-within-phrase">
                {l}
              </span>
            )),
          )}
        </span>
        <span className="sonvex-within-more">…</span>
        <span className="sonvex-chip-x" />
      </span>

      <span className="sonvex-chip sonvex-chip-within" title={WITHIN_CHIP_TITLE}>
        <span className="sonvex-label">Within</span>
        <span className="sonvex-within-trail">
          {withSeps(
            sequence.map((s) =>
              s === "ellipsis" ? (
                <button
                  key="more"
                  ref={moreRef}
                  type="button"
                  className="sonvex-within-more"
                  aria-label={ellipsis.name}
                  title={triggerTitle(ellipsis.title, menuOpen)}
                  aria-haspopup="menu"
                  aria-expanded={menuOpen}
                  onClick={() => setMenuOpen((o) => !o)}
                  onKeyDown={(e) => {
                    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
                      e.preventDefault();
                      setMenuOpen(true);
                    }
                  }}
                >
                  …
                </button>
              ) : (
                phrase(s)
              ),
            ),
          )}
        </span>
        <button type="button" className="sonvex-chip-x" aria-label="Release all locked layers" title={WITHIN_RELEASE_TITLE} onClick={onRelease}>
          <X size={10} />
        </button>
      </span>

      {menuOpen && (
        <div
          ref={menuRef}
          className="sonvex-menu sonvex-within-menu"
          role="menu"
          aria-label="Search-within layers"
          style={menuAt ? { top: menuAt.top, left: menuAt.left } : undefined}
          onKeyDown={(e) => {
            if (e.key === "Escape" || e.metaKey || e.ctrlKey) return;
            e.stopPropagation();
            const items = menuItems(menuRef.current);
            const at = items.indexOf(document.activeElement as HTMLElement);
            let next: number | null = null;
            if (e.key === "ArrowDown") next = (at + 1) % items.length;
            else if (e.key === "ArrowUp") next = (at - 1 + items.length) % items.length;
            else if (e.key === "Home") next = 0;
            else if (e.key === "End") next = items.length - 1;
            if (next !== null) {
              e.preventDefault();
              items[next]?.focus();
            }
          }}
        >
          {labels.map((l, i) => (
            <button
              key={i}
              type="button"
              role="menuitemradio"
              aria-checked={i === n - 1}
              className="sonvex-menu-item sonvex-within-menu-item"
              aria-description={i === n - 1 ? withinCurrentTitle(l) : withinLayerTitle(l, mac)}
              onClick={() => choose(i)}
            >
              <span>{l}</span>
              {i === n - 1 && <Check size={10} />}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

const menuItems = (menu: HTMLElement | null) =>
  Array.from(menu?.querySelectorAll<HTMLElement>('[role="menuitemradio"]') ?? []);
