// Small controls the sidebar's banners share: a button whose width never
// changes between its labels, the "Ignore" menu button whose menu lies under
// the banner, and the closer that shuts such a menu on a press outside the
// banner or on Escape (before any other key handler).

import { useEffect, useRef, type ReactNode, type RefObject } from "react";
import { CaretDown } from "./icons";
import { triggerTitle } from "../lib/tooltips";

export interface StableButtonProps {
  /** Every label the button can show; only `current` is visible. */
  labels: string[];
  current: string;
  className?: string;
  title?: string;
  disabled?: boolean;
  onClick: () => void;
  testId?: string;
}

export function StableButton({ labels, current, className, title, disabled, onClick, testId }: StableButtonProps) {
  return (
    <button
      type="button"
      className={"sonvex-stable-button" + (className ? " " + className : "")}
      title={title}
      disabled={disabled}
      onClick={onClick}
      data-testid={testId}
      aria-label={current}
    >
      {labels.map((l) => (
        <span key={l} aria-hidden="true" style={{ visibility: l === current ? "visible" : "hidden" }}>
          {l}
        </span>
      ))}
    </button>
  );
}

/** Closes an open banner menu on a press outside the banner or on Escape. */
export function useBannerMenuCloser(bannerRef: RefObject<HTMLElement>, open: boolean, close: () => void): void {
  const closeRef = useRef(close);
  closeRef.current = close;
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (bannerRef.current && !bannerRef.current.contains(e.target as Node)) closeRef.current();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopImmediatePropagation();
      closeRef.current();
    };
    document.addEventListener("mousedown", onDown, true);
    window.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("mousedown", onDown, true);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [open, bannerRef]);
}

export interface IgnoreEntry {
  label: string;
  line: string;
  disabled?: boolean;
  onChoose: () => void;
}

export interface IgnoreMenuButtonProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title?: string;
  menuLabel: string;
  entries: IgnoreEntry[];
}

/** The "Ignore" button with its turning chevron; its menu is drawn by `IgnoreMenu` under the banner. */
export function IgnoreMenuButton({ open, onOpenChange, title }: Omit<IgnoreMenuButtonProps, "entries" | "menuLabel">) {
  return (
    <button
      type="button"
      className="sonvex-text-button sonvex-ignore-button"
      aria-haspopup="menu"
      aria-expanded={open}
      title={triggerTitle(title, open)}
      onClick={() => onOpenChange(!open)}
    >
      Ignore
      <CaretDown size={9} weight="bold" className={"sonvex-chevron" + (open ? " is-open" : "")} />
    </button>
  );
}

/** The Ignore menu across the banner's width, each entry with its explanation line. */
export function IgnoreMenu({ open, onOpenChange, menuLabel, entries }: Omit<IgnoreMenuButtonProps, "title">) {
  if (!open) return null;
  return (
    <div className="sonvex-banner-menu" role="menu" aria-label={menuLabel}>
      {entries.map((e) => (
        <button
          key={e.label}
          type="button"
          role="menuitem"
          className="sonvex-menu-item is-stacked"
          disabled={e.disabled}
          onClick={() => {
            onOpenChange(false);
            e.onChoose();
          }}
        >
          {e.label}
          <span className="text-sonvex-muted">{e.line}</span>
        </button>
      ))}
    </div>
  );
}

export function Banner({
  bannerRef,
  className,
  testId,
  children,
}: {
  bannerRef: RefObject<HTMLDivElement>;
  className?: string;
  testId?: string;
  children: ReactNode;
}) {
  return (
    <div ref={bannerRef} role="alert" className={"sonvex-location-banner" + (className ? " " + className : "")} data-testid={testId}>
      {children}
    </div>
  );
}
