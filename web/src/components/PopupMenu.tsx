// The page's own context menu, used for every right-click: a transparent
// layer over the window closes it on any press or right-click outside, Escape
// closes it before any other handler sees the key, and once its height is
// known it is moved to stay 4 px inside the window. Items, section headings
// and separator lines are its only parts.

import { useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { MENU_DEFAULT_WIDTH, menuMaxHeight, placeMenu } from "../lib/scopeHelpers";

export interface PopupMenuProps {
  x: number;
  y: number;
  width?: number;
  onClose: () => void;
  className?: string;
  label?: string;
  children: ReactNode;
}

export function PopupMenu({ x, y, width = MENU_DEFAULT_WIDTH, onClose, className, label, children }: PopupMenuProps) {
  const menuRef = useRef<HTMLDivElement>(null);
  const [at, setAt] = useState({ left: x, top: y });
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      closeRef.current();
    };
    // Capture on the window runs before every other key handler of the page.
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  useLayoutEffect(() => {
    const el = menuRef.current;
    const height = el ? el.getBoundingClientRect().height : 0;
    const next = placeMenu({ x, y, width, height }, { width: window.innerWidth, height: window.innerHeight });
    setAt((prev) => (prev.left === next.left && prev.top === next.top ? prev : next));
    // The content decides the height: measure again whenever it changes.
  }, [x, y, width, children]);

  const close = (e: React.SyntheticEvent) => {
    if (e.target !== e.currentTarget) return;
    e.preventDefault();
    closeRef.current();
  };

  return createPortal(
    <div className="sonvex-popup-layer" onMouseDown={close} onContextMenu={close} data-testid="popup-layer">
      <div
        ref={menuRef}
        role="menu"
        aria-label={label}
        className={"sonvex-popup-menu" + (className ? " " + className : "")}
        style={{ left: at.left, top: at.top, width, maxHeight: menuMaxHeight(window.innerHeight) }}
        onContextMenu={(e) => e.preventDefault()}
      >
        {children}
      </div>
    </div>,
    document.body,
  );
}

export interface MenuItemProps {
  onClick?: () => void;
  disabled?: boolean;
  /** A line under the label that says what the entry does, or why it is disabled. */
  note?: string;
  /** Said to assistive technology only (a tooltip here would cover the entries below). */
  description?: string;
  autoFocus?: boolean;
  className?: string;
  style?: React.CSSProperties;
  children: ReactNode;
}

export function MenuItem({ onClick, disabled, note, description, autoFocus, className, style, children }: MenuItemProps) {
  const id = useId();
  const cls = "sonvex-popup-item" + (className ? " " + className : "") + (note ? " has-note" : "");
  // With a note, the label alone names the entry and the note describes it.
  const body = note ? (
    <>
      <span id={id + "-label"}>{children}</span>
      <span id={id + "-note"} className="sonvex-popup-note">
        {note}
      </span>
    </>
  ) : (
    children
  );
  const aria = note
    ? { "aria-labelledby": id + "-label", "aria-describedby": id + "-note" }
    : { "aria-description": description };
  if (disabled) {
    return (
      <div role="menuitem" aria-disabled="true" className={cls + " is-disabled"} style={style} {...aria}>
        {body}
      </div>
    );
  }
  return (
    <button type="button" role="menuitem" className={cls} autoFocus={autoFocus} style={style} onClick={onClick} {...aria}>
      {body}
    </button>
  );
}

export function MenuHeading({ children }: { children: ReactNode }) {
  return (
    <div className="sonvex-popup-heading" role="presentation">
      {children}
    </div>
  );
}

export function MenuSeparator() {
  return <div className="sonvex-popup-separator" role="separator" />;
}
