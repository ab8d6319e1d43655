// The banners above the sidebar's trees when a library's folder is gone or
// was moved: the missing-folder prompt (locate the folder, use it anyway,
// ignore the library) and the relocated notice (refresh the moved files'
// fingerprints). They only show and ask; the root's library actions act.

import { useRef, useState } from "react";
import { missingHeading, offersUseAnyway, relocatedText } from "../lib/libraryBanners";
import { Banner, IgnoreMenu, IgnoreMenuButton, StableButton, useBannerMenuCloser } from "./BannerControls";
import { ArrowsLeftRight, MapPin } from "./icons";

export interface MissingFolderPromptProps {
  root: string;
  displayName: string;
  shownPath: string;
  /** Mount points the system is set up for but has not mounted (from the host). */
  unmountedPoints?: readonly string[];
  /** Indexing runs: the actions that change the library wait. */
  disabled: boolean;
  onLocate(root: string): Promise<string | null>;
  onForceLast(root: string): Promise<string | null>;
  onIgnore(root: string): Promise<void> | void;
  onDismiss(root: string): void;
}

export function MissingFolderPrompt(p: MissingFolderPromptProps) {
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [menu, setMenu] = useState(false);
  const running = useRef(false);
  const bannerRef = useRef<HTMLDivElement>(null);
  useBannerMenuCloser(bannerRef, menu, () => setMenu(false));

  // One action at a time; a second press while one runs does nothing.
  const run = async (action: () => Promise<string | null | void> | string | null | void, keepMessage: boolean) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      const answer = await action();
      if (keepMessage) setMessage(answer ?? null);
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  return (
    <Banner bannerRef={bannerRef} className="is-missing" testId="missing-folder-prompt">
      <div className="sonvex-banner-head">
        <MapPin size={13} className="text-sonvex-orange" />
        <span className="sonvex-banner-lead">{missingHeading(p.root, p.unmountedPoints)}</span>
        <span className="sonvex-banner-name" title={p.shownPath || p.root}>
          {p.displayName}
        </span>
      </div>
      <div className="sonvex-banner-buttons">
        <StableButton
          labels={["Locate…", "Working…"]}
          current={busy ? "Working…" : "Locate…"}
          className="sonvex-text-button"
          title="Point this library at its new folder (keeps the index - no re-scan)"
          disabled={busy || p.disabled}
          testId="locate-library"
          onClick={() => {
            setMenu(false);
            void run(() => p.onLocate(p.root), true);
          }}
        />
        <IgnoreMenuButton open={menu} onOpenChange={setMenu} title="Stop warning about this library" />
      </div>
      <IgnoreMenu
        open={menu}
        onOpenChange={setMenu}
        menuLabel="Ignore this library"
        entries={[
          { label: "For this session", line: "Warns again next launch", onChoose: () => p.onDismiss(p.root) },
          {
            label: "Permanently",
            line: "Undo via the library menu",
            disabled: busy || p.disabled,
            onChoose: () =>
              void run(async () => {
                await p.onIgnore(p.root);
                setMessage(null);
              }, false),
          },
        ]}
      />
      {message && (
        <div className="sonvex-banner-message" role="status">
          {message}
          {offersUseAnyway(message) && (
            <button
              type="button"
              className="sonvex-text-button"
              disabled={busy || p.disabled}
              onClick={() => void run(() => p.onForceLast(p.root), true)}
            >
              Use that folder anyway
            </button>
          )}
        </div>
      )}
    </Banner>
  );
}

export interface RelocatedNoticeProps {
  root: string;
  displayName: string;
  shownPath: string;
  checked: number;
  changed: number;
  disabled: boolean;
  onRefresh(): void;
  onDismiss(): void;
}

export function RelocatedNotice(p: RelocatedNoticeProps) {
  const bannerRef = useRef<HTMLDivElement>(null);
  return (
    <Banner bannerRef={bannerRef} className="is-relocated" testId="relocated-notice">
      <div className="sonvex-banner-head">
        <ArrowsLeftRight size={13} className="text-sonvex-orange" />
        <span className="sonvex-banner-lead">Relocated:</span>
        <span className="sonvex-banner-name" title={p.shownPath || p.root}>
          {p.displayName}
        </span>
        <button
          type="button"
          className="sonvex-banner-dismiss"
          aria-label="Dismiss"
          title="Dismiss (the next re-scan will re-analyze changed files)"
          onClick={p.onDismiss}
        >
          ×
        </button>
      </div>
      <div className="sonvex-banner-text">{relocatedText(p.changed, p.checked)}</div>
      <div className="sonvex-banner-buttons">
        <button
          type="button"
          className="sonvex-text-button"
          disabled={p.disabled}
          title={
            p.disabled
              ? "Waiting for the current scan to finish"
              : "Re-read the fingerprints in place - no re-analysis, no re-embedding"
          }
          onClick={p.onRefresh}
        >
          Refresh fingerprints
        </button>
      </div>
    </Banner>
  );
}
