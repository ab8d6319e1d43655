// The main screen's header: name, history buttons, help, preferences and the
// indexed file count on one row; the status line (given as children) below.

import type { ReactNode } from "react";
import { CaretLeft, CaretRight, Gear } from "./icons";

export const HEADER_TITLE = "Sonvex Ornit v1.0.2";
export const BY_LINE = "by Morvane";

export interface AppHeaderProps {
  canGoBack: boolean;
  canGoForward: boolean;
  onBack: () => void;
  onForward: () => void;
  onHelp: () => void;
  onPreferences: () => void;
  fileCount: number;
  /** The update button, between the history buttons and help. */
  updateButton?: ReactNode;
  children: ReactNode;
}

export function AppHeader(p: AppHeaderProps) {
  return (
    <header className="sonvex-app-header">
      <div className="sonvex-app-header-row">
        <div className="sonvex-app-brand">
          <span className="sonvex-app-title">{HEADER_TITLE}</span> <span className="sonvex-app-sub">{BY_LINE}</span>
        </div>
        <div className="sonvex-app-header-tools">
          <button
            type="button"
            className="sonvex-icon-button"
            aria-label="Back to previous search"
            title="Back — previous search (Ctrl+[)"
            disabled={!p.canGoBack}
            onClick={p.onBack}
          >
            <CaretLeft size={14} />
          </button>
          <button
            type="button"
            className="sonvex-icon-button"
            aria-label="Forward to next search"
            title="Forward — next search (Ctrl+])"
            disabled={!p.canGoForward}
            onClick={p.onForward}
          >
            <CaretRight size={14} />
          </button>
          {p.updateButton}
          <button
            type="button"
            className="sonvex-icon-button sonvex-help-button"
            aria-label="Keyboard shortcuts"
            title="Keyboard shortcuts (?)"
            onClick={p.onHelp}
          >
            ?
          </button>
          <button
            type="button"
            className="sonvex-icon-button"
            aria-label="Preferences"
            title="Preferences (Ctrl+,)"
            onClick={p.onPreferences}
          >
            <Gear size={14} />
          </button>
          <span className="sonvex-file-count font-mono" title="Indexed files">
            {p.fileCount.toLocaleString()} files
          </span>
        </div>
      </div>
      {p.children}
    </header>
  );
}
