// The software-update dialog: what the update controller is doing, the
// offered release's notes, the licence consent (afresh for every offer), the
// download's progress and the install, with the way back after a failure.

import { Component, useState, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import { hostBridge } from "../bridge/pageBridge";
import { openExternal } from "../bridge/pluginCommands";
import { useStore } from "../hooks/useStore";
import {
  barPercent,
  formatSize,
  headline,
  readReleaseNotes,
  type NotesBlock,
  type Span,
} from "../lib/updateText";
import { RUNNING_VERSION, type UpdateController } from "../services/updateController";
import { Check } from "./icons";
import { Modal } from "./Modal";

export const EULA_URL = "https://sonvex.app/eula";
export const INDEXING_WARNING =
  "Library indexing is running. Updating stops it; files indexed so far stay searchable, and a rescan after the restart picks up where it left off.";

export interface UpdateDialogProps {
  controller: UpdateController;
  appName: string;
  isIngesting: boolean;
  installEnabled: boolean;
  onClose: () => void;
  /** Opens the licence page in the browser (the shell plug-in by default). */
  openUrl?: (url: string) => Promise<void>;
}

function Spans({ spans }: { spans: Span[] }) {
  return (
    <>
      {spans.map((s, i) =>
        s.bold ? <strong key={i}>{s.text}</strong> : s.code ? <code key={i}>{s.text}</code> : <span key={i}>{s.text}</span>,
      )}
    </>
  );
}

/** The release notes as text: lists, headings and paragraphs with bold and code spans. */
export function ReleaseNotes({ notes }: { notes: string }) {
  const blocks = readReleaseNotes(notes);
  if (blocks.length === 0) return null;
  const block = (b: NotesBlock, i: number) => {
    if (b.kind === "list") {
      return (
        <ul key={i}>
          {b.items.map((item, j) => (
            <li key={j}>
              <Spans spans={item} />
            </li>
          ))}
        </ul>
      );
    }
    if (b.kind === "heading") {
      return (
        <p key={i} className={"sonvex-notes-heading is-h" + b.level}>
          <Spans spans={b.spans} />
        </p>
      );
    }
    return (
      <p key={i}>
        <Spans spans={b.spans} />
      </p>
    );
  };
  return <div className="sonvex-update-notes">{blocks.map(block)}</div>;
}

function ErrorBox({ text }: { text: string | null }) {
  if (!text) return null;
  return <pre className="sonvex-update-error font-mono">{text}</pre>;
}

// Space ticks the box here; it must not reach the page's shortcuts.
function keepSpace(e: KeyboardEvent) {
  if (e.key === " " && !e.altKey && !e.ctrlKey && !e.metaKey && !e.shiftKey) e.stopPropagation();
}

function Consent({
  appName,
  onLater,
  onDownload,
  openUrl,
}: {
  appName: string;
  onLater: () => void;
  onDownload: (consent: boolean) => void;
  openUrl: (url: string) => Promise<void>;
}) {
  const [agreed, setAgreed] = useState(false);
  const openEula = (e: MouseEvent) => {
    e.preventDefault();
    openUrl(EULA_URL).catch((error) => console.warn("[sonvex-updater] could not open the EULA in the browser:", error));
  };
  return (
    <div className="sonvex-update-consent">
      <label className="sonvex-update-agree">
        <input
          type="checkbox"
          className="sonvex-checkbox"
          checked={agreed}
          onChange={(e) => setAgreed(e.target.checked)}
          onKeyDown={keepSpace}
          onKeyUp={keepSpace}
        />
        <span>
          I agree to the{" "}
          <a href={EULA_URL} onClick={openEula}>
            {appName} End User License Agreement
          </a>
        </span>
      </label>
      <div className="sonvex-update-buttons">
        <button type="button" className="sonvex-text-button" onClick={onLater}>
          Later
        </button>
        <button type="button" className="sonvex-primary-button" disabled={!agreed} onClick={() => onDownload(agreed)}>
          Download update
        </button>
      </div>
    </div>
  );
}

function DialogBody({ controller, appName, isIngesting, installEnabled, onClose, openUrl }: Required<UpdateDialogProps>) {
  const s = useStore(controller);
  const head = <p className="sonvex-update-headline">{headline(appName, s.version, RUNNING_VERSION)}</p>;
  const warning = isIngesting ? <p className="sonvex-update-warning">{INDEXING_WARNING}</p> : null;
  switch (s.phase) {
    case "checking":
      return (
        <p className="sonvex-update-line">
          <span className="sonvex-spinner" /> Checking for updates…
        </p>
      );
    case "upToDate":
      return (
        <>
          <p className="sonvex-update-line">
            <Check size={14} /> {appName + " is currently up to date. You're running" + " v" + RUNNING_VERSION + "."}
          </p>
          <div className="sonvex-update-buttons">
            <button type="button" className="sonvex-text-button" onClick={onClose}>
              Close
            </button>
          </div>
        </>
      );
    case "available":
      return (
        <>
          {head}
          <ReleaseNotes notes={s.notes} />
          {s.installBlocked ? (
            <>
              <p className="sonvex-update-warning">
                {"Sonvex can't update itself here, because the folder it runs from can't be replaced. Move" +
                  " " +
                  appName +
                  " to a folder you can write to and relaunch it to enable in-app updates."}
              </p>
              <div className="sonvex-update-buttons">
                <button type="button" className="sonvex-text-button" onClick={onClose}>
                  Later
                </button>
              </div>
            </>
          ) : (
            <>
              {warning}
              {!installEnabled && (
                <p className="sonvex-update-note">Dev build — download can be exercised, install is disabled.</p>
              )}
              <Consent
                key={s.offerId}
                appName={appName}
                onLater={onClose}
                onDownload={(consent) => void controller.download(consent)}
                openUrl={openUrl}
              />
            </>
          )}
        </>
      );
    case "downloading": {
      const percent = barPercent(s.downloadedBytes, s.totalBytes);
      return (
        <>
          {head}
          <div className={"sonvex-update-bar" + (percent === null ? " is-pulsing" : "")} role="progressbar">
            <div style={percent === null ? undefined : { width: percent + "%" }} />
          </div>
          <div className="sonvex-update-sizes font-mono">
            <span>{formatSize(s.downloadedBytes)}</span>
            <span>{s.totalBytes === null ? "…" : formatSize(s.totalBytes)}</span>
          </div>
          <p className="sonvex-update-note">You can close this window and keep working while the update downloads.</p>
          <div className="sonvex-update-buttons">
            <button type="button" className="sonvex-text-button" onClick={onClose}>
              Hide
            </button>
          </div>
        </>
      );
    }
    case "ready":
      return (
        <>
          {head}
          <p className="sonvex-update-line">
            {"Update downloaded and verified. " + appName + " will close, install, and reopen on" + " v" + s.version + "."}
          </p>
          {warning}
          <div className="sonvex-update-buttons">
            <button type="button" className="sonvex-text-button" onClick={onClose}>
              Later
            </button>
            <button
              type="button"
              className="sonvex-primary-button"
              disabled={!installEnabled}
              onClick={() => void controller.installAndRestart()}
            >
              Restart &amp; install
            </button>
          </div>
          {!installEnabled && <p className="sonvex-update-note">Install is disabled in dev builds.</p>}
        </>
      );
    case "installing":
      return (
        <p className="sonvex-update-line">
          <span className="sonvex-spinner" /> {"Installing — " + appName + " will restart itself in a moment…"}
        </p>
      );
    case "error":
      if (s.errorAfterPrepare) {
        return (
          <>
            <p className="sonvex-update-line">
              The update couldn't be installed, and Sonvex's search engine was already shut down for the restart.
              Relaunch Sonvex to keep using the current version, then try again.
            </p>
            <ErrorBox text={s.error} />
            <div className="sonvex-update-buttons">
              <button type="button" className="sonvex-primary-button" onClick={() => void controller.relaunchApp()}>
                Restart Sonvex
              </button>
            </div>
          </>
        );
      }
      return (
        <>
          <p className="sonvex-update-line">
            The update couldn't be completed. Your current version is untouched, so you can keep working and try again.
          </p>
          <ErrorBox text={s.error} />
          <div className="sonvex-update-buttons">
            <button type="button" className="sonvex-primary-button" onClick={() => void controller.retry()}>
              Try again
            </button>
          </div>
        </>
      );
    default:
      return null;
  }
}

/** A failure while drawing closes the dialog and leaves nothing in its place. */
class RenderGuard extends Component<{ onFailed: () => void; children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown) {
    console.error("[sonvex-updater] update dialog failed to render:", error);
    this.props.onFailed();
  }

  render() {
    return this.state.failed ? null : this.props.children;
  }
}

function DialogFrame(props: Required<UpdateDialogProps>) {
  const s = useStore(props.controller);
  return (
    <Modal
      label="Software update"
      title="Software Update"
      onClose={props.onClose}
      className="sonvex-update-dialog"
      closable={s.phase !== "installing"}
    >
      <DialogBody {...props} />
    </Modal>
  );
}

export function UpdateDialog(props: UpdateDialogProps) {
  const openUrl = props.openUrl ?? ((url: string) => openExternal(hostBridge.invoke, url));
  return (
    <RenderGuard onFailed={props.onClose}>
      <DialogFrame {...props} openUrl={openUrl} />
    </RenderGuard>
  );
}
