// A modal over a dimmed backdrop: the backdrop or Escape closes it, and the
// Escape it consumes never reaches the page's key dispatcher. A modal that
// may not close now (closable false) hides its close button and ignores both.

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
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      closeRef.current();
    };
    // Capture on the window runs before the document-level dispatcher.
    window.addEventListener("keydown", onKey, true);
    boxRef.current?.focus();
    return () => window.removeEventListener("keydown", onKey, true);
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
