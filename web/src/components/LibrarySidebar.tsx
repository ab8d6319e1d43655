// The library list at the left of the main screen: the whole collection, then
// one entry per library root; choosing one scopes browsing and searches.

import type { ReactNode } from "react";
import { libraryLabels, type PathDisplay } from "../lib/scopeHelpers";
import type { ScopeRecord } from "../lib/sidecarTypes";
import { Books, HardDrives } from "./icons";

export interface LibrarySidebarProps {
  selectedScope: ScopeRecord | null;
  libraryPaths: string[];
  pathDisplay: PathDisplay;
  fileCount: number;
  offlineRoots?: string[];
  disabledRoots?: string[];
  libraryBusy?: boolean;
  onSelectScope: (scope: ScopeRecord | null) => void;
  /** The keyword-index alert while it has something to say. */
  keywordAlert?: ReactNode;
}

const isWholeLibrary = (scope: ScopeRecord | null, root: string) =>
  scope !== null &&
  scope.library_root === root &&
  !scope.folder_path &&
  !scope.favorites_only &&
  !(scope.scopes && scope.scopes.length > 0);

export function LibrarySidebar(p: LibrarySidebarProps) {
  const labels = libraryLabels(p.libraryPaths, p.pathDisplay.sourcePaths);
  return (
    <nav className="sonvex-sidebar" aria-label="Libraries">
      <div className="sonvex-sidebar-heading">Library</div>
      <button
        type="button"
        className={"sonvex-sidebar-item" + (p.selectedScope === null ? " is-selected" : "")}
        aria-current={p.selectedScope === null ? "true" : undefined}
        onClick={() => p.onSelectScope(null)}
      >
        <Books size={14} />
        <span className="sonvex-sidebar-label">All sounds</span>
        <span className="sonvex-sidebar-count font-mono">{p.fileCount.toLocaleString()}</span>
      </button>
      <div className="sonvex-sidebar-heading">Folders</div>
      {p.libraryPaths.map((root) => {
        const selected = isWholeLibrary(p.selectedScope, root);
        const offline = p.offlineRoots?.includes(root) ?? false;
        const disabled = p.disabledRoots?.includes(root) ?? false;
        return (
          <button
            key={root}
            type="button"
            className={"sonvex-sidebar-item" + (selected ? " is-selected" : "") + (disabled || offline ? " is-muted" : "")}
            aria-current={selected ? "true" : undefined}
            title={p.pathDisplay.sourcePaths[root] ?? root}
            onClick={() => p.onSelectScope({ library_root: root })}
          >
            <HardDrives size={14} />
            <span className="sonvex-sidebar-label">{labels.get(root) ?? root}</span>
            {offline && <span className="sonvex-sidebar-tag">offline</span>}
            {disabled && <span className="sonvex-sidebar-tag">off</span>}
          </button>
        );
      })}
      {p.libraryBusy && <div className="sonvex-sidebar-note">Indexing…</div>}
      {p.keywordAlert}
    </nav>
  );
}
