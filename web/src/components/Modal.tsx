// A modal over a dimmed backdrop: the backdrop or Escape closes it, and the
// Escape it consumes never reaches the page's key dispatcher. Tab and
// Shift+Tab go round the dialog's own controls, and closing it gives focus
// back to whatever had it when the dialog opened. A modal that may not close
// now (closable false) hides its close button and ignores both.

import { useEffect, useRef, type ReactNode } from "react";
import { X } from "./icons";

export interface ModalProps {
  label: string;
  title: ReactNode;
  onClose: () => void;
  children: ReactNode;
  className?: string;
  closable?: boolean;
}

export function Modal({ label, title, onClose, children, className, closable = true }: ModalProps) {
  const boxRef = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = closable ? onClose : () => {};

  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Tab") {
        const box = boxRef.current;
        if (!box) return;
        e.preventDefault();
        const items = focusables(box);
        const at = items.indexOf(document.activeElement as HTMLElement);
        const next = cycleIndex(at, items.length, e.shiftKey);
        (next === null ? box : items[next]).focus();
        return;
      }
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      closeRef.current();
    };
    // Capture on the window runs before the document-level dispatcher.
    window.addEventListener("keydown", onKey, true);
    boxRef.current?.focus();
    return () => {
      window.removeEventListener("keydown", onKey, true);
      if (opener?.isConnected) opener.focus();
    };
  }, []);

  return (
    <div className="sonvex-modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && closeRef.current()}>
      <div
        ref={boxRef}
        className={"sonvex-modal " + (className ?? "")}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
      >
        <div className="sonvex-modal-head">
          <h2 className="sonvex-modal-title">{title}</h2>
          {closable && (
            <button type="button" className="sonvex-icon-button" aria-label="Close" title="Close" onClick={onClose}>
              <X size={14} />
            </button>
          )}
        </div>
        <div className="sonvex-modal-body">{children}</div>
      </div>
    </div>
  );
}

const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

function focusables(box: HTMLElement): HTMLElement[] {
  return Array.from(box.querySelectorAll<HTMLElement>(FOCUSABLE));
}

/** Where Tab goes from item `at` (-1: none of them) among `count`; null when there is nothing to go to. */
export function cycleIndex(at: number, count: number, back: boolean): number | null {
  if (count === 0) return null;
  if (at < 0) return back ? count - 1 : 0;
  return (at + (back ? count - 1 : 1)) % count;
}
