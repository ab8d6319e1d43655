// The sidebar column: the library sidebar at its width (with the keyword-index
// alert while it has something to say) and the handle that resizes it.

import type { KeywordAlerts, KeywordAlertsState } from "../services/keywordAlerts";
import type { LibraryServiceState } from "../services/libraryService";
import type { ScopeRecord } from "../lib/sidecarTypes";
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
  onSelectScope: (scope: ScopeRecord | null) => void;
  keywords: KeywordAlerts;
  kw: KeywordAlertsState;
}

export function MainSidebar({ width, onResizeStart, maxWidth, onResizeKey, lib, selectedScope, onSelectScope, keywords, kw }: MainSidebarProps) {
  const status = lib.status;
  return (
    <>
      <div style={{ width, flex: "none" }} className="sonvex-sidebar-slot">
        <LibrarySidebar
          selectedScope={selectedScope}
          libraryPaths={lib.paths}
          pathDisplay={lib.pathDisplay}
          fileCount={Number(status?.file_count ?? 0)}
          offlineRoots={(status?.offline_roots as string[] | undefined) ?? []}
          disabledRoots={(status?.disabled_roots as string[] | undefined) ?? []}
          libraryBusy={status?.is_ingesting === true}
          onSelectScope={onSelectScope}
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
        aria-valuemax={maxWidth}
        aria-valuenow={width}
        tabIndex={0}
        onPointerDown={onResizeStart}
        onKeyDown={onResizeKey}
      />
    </>
  );
}
