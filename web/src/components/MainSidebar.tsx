// The sidebar column: the library sidebar at its width, with the keyword-index
// alert and the library location banners above its trees, wired to the
// root's library actions; and the handle that resizes it.

import type { LibraryActionsHandle } from "../hooks/useLibraryActions";
import type { KeywordAlerts, KeywordAlertsState } from "../services/keywordAlerts";
import type { LibraryServiceState } from "../services/libraryService";
import type { LibraryListing } from "../lib/sidebarRules";
import type { ScopeEntry, ScopeRecord } from "../lib/sidecarTypes";
import { SIDEBAR_MIN } from "../lib/appRootRules";
import { KeywordAlertFrame } from "./KeywordAlertFrame";
import { LibrarySidebar } from "./LibrarySidebar";

export interface MainSidebarProps {
  width: number;
  onResizeStart: (e: React.PointerEvent) => void;
  /** The most the window allows, and the handle's arrow, Home and End keys. */
  maxWidth: number;
  onResizeKey: (e: React.KeyboardEvent) => void;
  lib: LibraryServiceState;
  selectedScope: ScopeRecord | null;
  excludedScopes: ScopeEntry[];
  keywords: KeywordAlerts;
  kw: KeywordAlertsState;
  actions: LibraryActionsHandle;
  rowsDragging: boolean;
  fetchFolders: () => Promise<LibraryListing[] | { unread: string }>;
  onPathsDropped: (collectionId: number, paths: string[]) => void;
}

export function MainSidebar(p: MainSidebarProps) {
  const { lib, kw, keywords, actions } = p;
  const status = lib.status;
  return (
    <>
      <div style={{ width: p.width, flex: "none" }} className="sonvex-sidebar-slot">
        <LibrarySidebar
          selectedScope={p.selectedScope}
          sidecarReady={lib.sidecarReady}
          libraryPaths={lib.paths}
          pathDisplay={lib.pathDisplay}
          fileCount={Number(status?.file_count ?? 0)}
          offlineRoots={actions.offlineRoots}
          disabledRoots={actions.disabledRoots}
          libraryBusy={status?.is_ingesting === true}
          listHeld={!lib.statusSettled}
          favorites={actions.favorites.favorites}
          favoritesUnread={actions.favorites.unread}
          folderFailure={actions.favorites.folderFailure}
          excludedScopes={p.excludedScopes}
          notice={actions.notice}
          blockedKey={actions.blockedKey}
          banner={actions.banner}
          rowsDragging={p.rowsDragging}
          onPathsDropped={p.onPathsDropped}
          fetchFolders={p.fetchFolders}
          actions={actions.sidebarActions}
          keywordAlert={
            kw.alert && (
              <KeywordAlertFrame
                layer={kw.alert}
                exit={kw.alertExit}
                busy={kw.update?.busy ?? false}
                updateDisabled={(kw.update?.busy ?? false) || lib.loading || status?.is_ingesting === true}
                outcome={kw.update?.outcome ?? null}
                ignoring={kw.ignoring}
                onUpdate={() => void keywords.startUpdate()}
                onIgnoreSession={() => keywords.ignoreForSession()}
                onIgnorePermanent={() => void keywords.ignorePermanently()}
              />
            )
          }
        />
      </div>
      <div
        className="sonvex-resize-handle"
        title="Drag to resize"
        role="separator"
        aria-orientation="vertical"
        aria-label="Resize sidebar"
        aria-valuemin={SIDEBAR_MIN}
        aria-valuemax={p.maxWidth}
        aria-valuenow={p.width}
        tabIndex={0}
        onPointerDown={p.onResizeStart}
        onKeyDown={p.onResizeKey}
      />
    </>
  );
}
