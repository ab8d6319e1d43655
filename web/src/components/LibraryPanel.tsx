// The library management panel: a popover under the header's file count (the
// status line's indexing chip opens it too). The user sees the libraries and
// their state, adds, removes, disables, enables, locates or brings one back,
// reindexes all or some, stops indexing, updates an old keyword index, picks
// the compute device and exports a diagnostics bundle. It keeps only its own
// form state; the root owns whether it is open and the operations it calls.

import { useEffect, useRef, useState, type RefObject } from "react";
import { useDeviceSettings } from "../hooks/useDeviceSettings";
import type { DeviceSettingsClient } from "../lib/deviceSettings";
import { lastPathComponent, libraryLabels, type PathDisplay } from "../lib/scopeHelpers";
import { triggerTitle } from "../lib/tooltips";
import {
  libraryRowView,
  offersForcedLocate,
  reindexButton,
  ROW_TITLES,
  setAsideNote,
  type SetAsideLibrary,
} from "../lib/libraryPanelRules";
import type { KeywordOutcome } from "../services/keywordAlerts";
import { PATH_PLACEHOLDER } from "./LibrarySetupScreen";
import { DiagnosticsSection, HardwareSection, KeywordRow, type DiagnosticsHost } from "./LibraryPanelSections";
import { CaretDown, X } from "./icons";

export interface KeywordMenuEntry {
  show: boolean;
  busy: boolean;
  done: boolean;
  outcome: KeywordOutcome | null;
  onUpdate: () => void;
}

/** What the panel asks of the root's library service and action layer. */
export interface LibraryPanelOps {
  /** Adds a library and starts indexing it; throws the error to show. */
  addLibrary(path: string): Promise<void>;
  /** Removes a library from the index; throws the error to show. */
  removeLibrary(root: string): Promise<void>;
  /** Re-scans all libraries (no paths) or the given ones; throws the error to show. */
  rescan(force: boolean, paths?: string[]): Promise<void>;
  /** Asks indexing to stop; answers the error text, or null. */
  stop(): Promise<string | null>;
  locate(root: string): Promise<string | null>;
  forceLast(root: string): Promise<string | null>;
  setIgnored(root: string, ignored: boolean): Promise<void>;
  setEnabled(root: string, enabled: boolean): Promise<string | null>;
}

export interface LibraryPanelProps {
  /** Null when the service could not count them. */
  fileCount: number | null;
  isIngesting: boolean;
  isStopping: boolean;
  onStoppingChange: (stopping: boolean) => void;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  /** The status line's indexing chip: presses on it are not outside the panel. */
  chipRef?: RefObject<HTMLElement>;
  paths: string[];
  pathDisplay: PathDisplay;
  offlineRoots: string[];
  ignoredRoots: string[];
  disabledRoots: string[];
  /** Entries of the settings file the service keeps but does not use (one folder listed as two libraries). */
  setAside?: SetAsideLibrary[];
  /** A library operation runs. */
  loading: boolean;
  keywordUpdate: KeywordMenuEntry | null;
  ops: LibraryPanelOps;
  device?: DeviceSettingsClient;
  /** The folder picker; rejects when it cannot open. */
  pickFolder: () => Promise<string | null>;
  promptText?: (message: string) => string | null;
  diagnostics: DiagnosticsHost;
}

const errorText = (e: unknown, fallback: string) =>
  e instanceof Error && e.message ? e.message : typeof e === "string" && e ? e : fallback;

export function LibraryPanel(p: LibraryPanelProps) {
  const { isIngesting: ingesting, loading } = p;
  const [forceFull, setForceFull] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [typed, setTyped] = useState("");
  const [picked, setPicked] = useState<string | null>(null);
  const [opening, setOpening] = useState(false);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [removeError, setRemoveError] = useState<string | null>(null);
  const [enableMessage, setEnableMessage] = useState<string | null>(null);
  const [locateMessage, setLocateMessage] = useState<{ root: string; message: string } | null>(null);
  const [locating, setLocating] = useState(false);
  const [leftOut, setLeftOut] = useState<ReadonlySet<string>>(new Set());
  const [keywordLatched, setKeywordLatched] = useState(false);
  const hardware = useDeviceSettings(p.device);
  const rootRef = useRef<HTMLDivElement>(null);

  const shows = p.open || removing !== null;

  // Each time it starts showing it reads the device settings; when it stops, the
  // removal question, its error and the keyword row's place go.
  const { load } = hardware;
  useEffect(() => {
    if (shows) {
      load();
      return;
    }
    setConfirming(null);
    setRemoveError(null);
    setKeywordLatched(false);
  }, [shows, load]);

  const keywordShown = p.keywordUpdate?.show === true;
  useEffect(() => {
    if (shows && keywordShown) setKeywordLatched(true);
  }, [shows, keywordShown]);

  // A press outside the panel (and outside the status chip) closes it, unless a removal runs.
  const latest = useRef({ removing, onOpenChange: p.onOpenChange, chipRef: p.chipRef });
  latest.current = { removing, onOpenChange: p.onOpenChange, chipRef: p.chipRef };
  useEffect(() => {
    if (!shows) return;
    const onPress = (e: MouseEvent) => {
      const t = e.target as Node | null;
      const l = latest.current;
      if (!t || rootRef.current?.contains(t) || l.chipRef?.current?.contains(t)) return;
      if (l.removing !== null) return;
      setConfirming(null);
      l.onOpenChange(false);
    };
    document.addEventListener("mousedown", onPress, true);
    return () => document.removeEventListener("mousedown", onPress, true);
  }, [shows]);

  const labels = libraryLabels(p.paths, p.pathDisplay.sourcePaths);
  const offline = new Set(p.offlineRoots);
  const ignored = new Set(p.ignoredRoots);
  const disabled = new Set(p.disabledRoots);
  // A disabled library is not re-scanned, so its box is out whatever the user chose.
  const notIncluded = new Set([...leftOut, ...disabled]);
  const reindex = reindexButton(p.paths, notIncluded);
  const rowBusy = loading || ingesting;

  const choose = async () => {
    setOpening(true);
    let chosen: string | null = null;
    try {
      chosen = await p.pickFolder();
    } catch {
      chosen = (p.promptText ?? ((m) => globalThis.prompt?.(m) ?? null))("Enter library folder path:");
    } finally {
      setOpening(false);
    }
    if (chosen) {
      setPicked(chosen);
      setTyped("");
    }
  };

  const add = async () => {
    // Sent as typed: a folder's name may end in a space. The search service lets go of white space
    // around a pasted path only where nothing is there by the path as typed.
    const path = picked ?? (typed.trim() === "" ? "" : typed);
    if (!path) return;
    setError(null);
    try {
      await p.ops.addLibrary(path);
      setPicked(null);
      setTyped("");
    } catch (e) {
      setError(errorText(e, "Failed to add library"));
    }
  };

  const remove = async (root: string) => {
    if (removing !== null) return;
    setError(null);
    setRemoveError(null);
    setRemoving(root);
    try {
      await p.ops.removeLibrary(root);
      setConfirming(null);
      p.onOpenChange(false);
    } catch (e) {
      setRemoveError(errorText(e, "Failed to remove library"));
    } finally {
      setRemoving(null);
    }
  };

  const stop = async () => {
    p.onStoppingChange(true);
    setError(null);
    const failure = await p.ops.stop();
    if (failure) {
      p.onStoppingChange(false);
      setError(failure);
    }
  };

  const runReindex = async () => {
    setError(null);
    try {
      await p.ops.rescan(forceFull, reindex.paths);
    } catch (e) {
      setError(errorText(e, "Failed to start indexing"));
    }
  };

  const locate = async (root: string, forced: boolean) => {
    setLocating(true);
    try {
      const message = await (forced ? p.ops.forceLast(root) : p.ops.locate(root));
      setLocateMessage(message ? { root, message } : null);
    } finally {
      setLocating(false);
    }
  };

  // The question before a removal, in the row of the library (or of an entry set aside) it removes.
  const confirmRow = (root: string) => (
    <div key={root} className="sonvex-library-row is-confirm" data-testid="confirm-remove-row">
      <span>Remove this library?</span>
      <button
        type="button"
        className="sonvex-text-button is-danger"
        disabled={loading || removing !== null}
        onClick={() => void remove(root)}
      >
        {removing === root ? "Removing..." : "Yes"}
      </button>
      <button
        type="button"
        className="sonvex-text-button"
        disabled={removing !== null}
        onClick={() => {
          setConfirming(null);
          setRemoveError(null);
        }}
      >
        No
      </button>
      {removeError && (
        <div className="sonvex-library-error" data-testid="remove-error">
          {removeError}
        </div>
      )}
    </div>
  );

  // The row's remove button: it asks first (confirmRow).
  const removeButton = (root: string, name: string, title: string) => (
    <button
      type="button"
      className="sonvex-chip-x"
      aria-label={`Remove ${name}`}
      title={title}
      onClick={() => {
        setRemoveError(null);
        setConfirming(root);
      }}
    >
      <X size={10} />
    </button>
  );

  const toggleIncluded = (root: string) =>
    setLeftOut((s) => {
      const next = new Set(s);
      if (next.has(root)) next.delete(root);
      else next.add(root);
      return next;
    });

  return (
    <div className="sonvex-library-panel-anchor" ref={rootRef}>
      <button
        type="button"
        className={"sonvex-file-count font-mono" + (shows ? " is-open" : "")}
        aria-haspopup="dialog"
        aria-expanded={shows}
        title={triggerTitle("Libraries, indexing and diagnostics", shows)}
        onClick={() => p.onOpenChange(!p.open)}
      >
        {p.fileCount === null ? "Files not counted" : `${p.fileCount.toLocaleString()} files`}
        <CaretDown size={10} className="sonvex-file-count-caret" />
      </button>
      {shows && (
        <div className="sonvex-library-panel" role="dialog" aria-label="Library management">
          <section>
            <h3 className="sonvex-label">Libraries</h3>
            {p.paths.length === 0 && <p className="text-sonvex-muted">No library configured</p>}
            {p.paths.map((root) => {
              const name = labels.get(root) ?? root;
              const shown = p.pathDisplay.sourcePaths[root] ?? root;
              if (confirming === root) return confirmRow(root);
              const v = libraryRowView(root, offline, ignored, disabled);
              return (
                <div key={root} className="sonvex-library-row" data-library-root={root}>
                  <input
                    type="checkbox"
                    title={ROW_TITLES.include}
                    aria-label={`Include ${name} in Reindex`}
                    checked={!notIncluded.has(root)}
                    disabled={ingesting || disabled.has(root)}
                    onChange={() => toggleIncluded(root)}
                  />
                  <span className={"sonvex-library-name" + (v.dim ? " is-dim" : "")} title={shown}>
                    {name}
                  </span>
                  {v.disabledTag && <span className="sonvex-library-tag">disabled</span>}
                  {v.stateTag && <span className="sonvex-library-tag is-orange">{v.stateTag}</span>}
                  {v.bringOnline && (
                    <button
                      type="button"
                      className="sonvex-text-button"
                      title={ROW_TITLES.bringOnline}
                      disabled={rowBusy || locating}
                      onClick={() => void p.ops.setIgnored(root, false)}
                    >
                      Bring online
                    </button>
                  )}
                  {v.locate && (
                    <button
                      type="button"
                      className="sonvex-text-button"
                      title={ROW_TITLES.locate}
                      disabled={rowBusy || locating}
                      onClick={() => void locate(root, false)}
                    >
                      {locating ? "…" : "Locate…"}
                    </button>
                  )}
                  <span className="sonvex-library-hover">
                    <button
                      type="button"
                      className="sonvex-text-button"
                      title={v.toggle === "Enable" ? ROW_TITLES.enable : ROW_TITLES.disable}
                      disabled={rowBusy}
                      onClick={() =>
                        void p.ops.setEnabled(root, v.toggle === "Enable").then((m) => setEnableMessage(m))
                      }
                    >
                      {v.toggle}
                    </button>
                    {removeButton(root, name, ROW_TITLES.remove)}
                  </span>
                </div>
              );
            })}
            {(p.setAside ?? []).map((entry, i) => {
              // An entry that is not removable on its own may name the library it repeats by that
              // library's very path (or another such entry's): the library's row asks, and each row
              // keeps a key of its own.
              if (entry.removable && confirming === entry.path) return confirmRow(entry.path);
              const name = lastPathComponent(entry.path) || entry.path;
              return (
                <div key={`set-aside-${i}`} className="sonvex-library-row is-set-aside" data-set-aside-root={entry.path}>
                  <span className="sonvex-library-name is-dim" title={entry.path}>
                    {name}
                  </span>
                  <span className="sonvex-library-tag is-orange">not in use</span>
                  {entry.removable && (
                    <span className="sonvex-library-hover">
                      {removeButton(entry.path, name, ROW_TITLES.removeSetAside)}
                    </span>
                  )}
                  <p className="sonvex-library-message">{setAsideNote(entry.why)}</p>
                </div>
              );
            })}
            {enableMessage && <p className="sonvex-library-error">{enableMessage}</p>}
            {locateMessage && (
              <p className="sonvex-library-error" data-testid="locate-message">
                {locateMessage.message}
                {offersForcedLocate(locateMessage.message) && (
                  <button
                    type="button"
                    className="sonvex-text-button"
                    disabled={locating}
                    onClick={() => void locate(locateMessage.root, true)}
                  >
                    Use that folder anyway
                  </button>
                )}
              </p>
            )}
          </section>

          <p className="sonvex-library-count font-mono">
            {p.fileCount === null
              ? "The indexed files could not be counted."
              : `${p.fileCount.toLocaleString()} files indexed`}
          </p>

          <HardwareSection hardware={hardware} ingesting={ingesting} />

          <section className="sonvex-library-controls">
            <div className="sonvex-library-buttons">
              <button
                type="button"
                className="sonvex-text-button"
                disabled={loading || ingesting || opening}
                onClick={() => void choose()}
              >
                {opening ? "Opening picker…" : "Add Library"}
              </button>
              {ingesting ? (
                <button
                  type="button"
                  className="sonvex-text-button is-orange"
                  disabled={loading || p.isStopping}
                  onClick={() => void stop()}
                >
                  {p.isStopping ? (
                    <>
                      <span className="sonvex-spinner is-small" aria-hidden="true" /> Stopping…
                    </>
                  ) : (
                    "Stop Index"
                  )}
                </button>
              ) : (
                <button
                  type="button"
                  className="sonvex-text-button"
                  disabled={reindex.disabled || loading}
                  title={reindex.title}
                  onClick={() => void runReindex()}
                >
                  {reindex.label}
                </button>
              )}
            </div>
            <input
              className="sonvex-field sonvex-library-path font-mono"
              aria-label="Library folder path"
              placeholder={PATH_PLACEHOLDER}
              value={typed}
              onChange={(e) => {
                setTyped(e.target.value);
                setPicked(null);
              }}
            />
            {picked && (
              <div className="sonvex-library-picked font-mono" title={picked}>
                {picked}
              </div>
            )}
            <button
              type="button"
              className="sonvex-primary-button"
              disabled={loading || ingesting || (!picked && typed.trim() === "")}
              onClick={() => void add()}
            >
              Add &amp; Index
            </button>
            {error && (
              <p className="sonvex-library-error is-centred" role="alert">
                {error}
              </p>
            )}
            <label className="sonvex-library-check">
              <input
                type="checkbox"
                checked={forceFull}
                disabled={loading || ingesting}
                onChange={(e) => setForceFull(e.target.checked)}
              />
              Force full re-index (re-embed all files)
            </label>
          </section>

          {(keywordShown || keywordLatched) && <KeywordRow entry={p.keywordUpdate} disabled={loading || ingesting} />}

          <DiagnosticsSection host={p.diagnostics} />
        </div>
      )}
    </div>
  );
}
