// First run: choose or type the first library folder, optionally pick the
// compute device, start indexing and watch its progress and log.

import { useEffect, useRef, useState } from "react";
import { useDeviceSettings } from "../hooks/useDeviceSettings";
import { deviceLabel, usagePercent as usageOf, type DeviceSettingsClient } from "../lib/deviceSettings";
import { progressLine, type IndexingProgress } from "../lib/scopeHelpers";
import { indexedFileCount, type LibraryStatus } from "../services/libraryService";
import { FolderOpen } from "./icons";

/** Where libraries live on Linux: a mounted drive, or a network share mounted into the tree. */
export const PATH_PLACEHOLDER = "/media/sfx  or  /mnt/nas/sfx";

export interface SetupProgress extends IndexingProgress {
  files_indexed?: number;
  files_skipped?: number;
  files_failed?: number;
  rate?: number;
}

export type { DeviceSettings, DeviceSettingsClient } from "../lib/deviceSettings";

export interface LibrarySetupScreenProps {
  status: LibraryStatus | null;
  loading: boolean;
  existingPaths: string[];
  onSetup: (paths: string[]) => Promise<void>;
  /** Opens the folder picker; rejects when it cannot open. */
  pickFolder: () => Promise<string | null>;
  device?: DeviceSettingsClient;
  /** Fallback when the picker cannot open. */
  promptForPath?: (message: string) => string | null;
}

const NBSP = "\u00a0";

export function percentOf(p: { current?: number; total?: number } | null | undefined): number | null {
  if (!p || !p.total || p.total <= 0) return null;
  return Math.round(((p.current ?? 0) / p.total) * 100);
}

/** The tone of one ingest log line. */
export function logLineTone(line: string): "error" | "skip" | "done" | null {
  if (line.startsWith("  ERROR") || line.startsWith("ERROR")) return "error";
  if (line.startsWith("  SKIP")) return "skip";
  if (line.startsWith("Ingestion complete")) return "done";
  return null;
}

export function LibrarySetupScreen(props: LibrarySetupScreenProps) {
  const { status, loading, existingPaths, onSetup, device } = props;
  const [path, setPath] = useState("");
  const [picked, setPicked] = useState<string | null>(null);
  const [typed, setTyped] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [opening, setOpening] = useState(false);
  const { settings, switching, load, change: changeDevice } = useDeviceSettings(device);
  const logRef = useRef<HTMLDivElement>(null);

  const ingesting = status?.is_ingesting === true;
  const progress = (status?.progress ?? null) as SetupProgress | null;
  const log = Array.isArray(status?.log) ? (status!.log as string[]) : [];
  const fileCount = indexedFileCount(status);

  useEffect(() => load(), [load]);

  useEffect(() => {
    const box = logRef.current;
    if (box && typeof box.scrollTo === "function") box.scrollTo({ top: box.scrollHeight, behavior: "smooth" });
  }, [log.length]);

  const choose = async () => {
    setOpening(true);
    let chosen: string | null = null;
    try {
      chosen = await props.pickFolder();
    } catch {
      chosen = (props.promptForPath ?? ((m) => globalThis.prompt?.(m) ?? null))("Enter library folder path:");
    } finally {
      setOpening(false);
    }
    if (chosen) {
      setPath(chosen);
      setPicked(chosen);
      setTyped("");
    }
  };

  const start = async () => {
    setError(null);
    try {
      await onSetup([...existingPaths, path]);
      setPath("");
      setPicked(null);
      setTyped("");
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "Failed to set up library");
    }
  };

  const percent = percentOf(progress);
  const usagePercent = usageOf(settings);

  return (
    <div className="sonvex-setup" data-testid="setup-screen">
      <div className="sonvex-setup-card">
        <h1 className="sonvex-setup-title">Sonvex Ornit</h1>
        <p className="sonvex-setup-lead">Point to your sound library to get started.</p>

        <button
          type="button"
          className="sonvex-setup-pick"
          disabled={loading || ingesting || opening}
          onClick={() => void choose()}
        >
          <FolderOpen size={20} />
          <span>{opening ? "Opening picker…" : (picked ?? "Choose library folder...")}</span>
        </button>

        <div className="sonvex-setup-divider">
          <span>or paste a network path</span>
        </div>
        <input
          className="sonvex-field sonvex-setup-path"
          placeholder={PATH_PLACEHOLDER}
          value={typed}
          disabled={loading || ingesting}
          onChange={(e) => {
            setTyped(e.target.value);
            setPath(e.target.value);
            setPicked(null);
          }}
        />

        {settings && settings.available_devices.length > 1 && (
          <div className="sonvex-setup-hardware" data-testid="hardware-box">
            <div className="sonvex-setup-hardware-title">Hardware Acceleration</div>
            <div className="sonvex-setup-hardware-line">
              {settings.gpu_name || "CPU only"}
              {settings.active_device !== "cpu" && ` —${NBSP}GPU${NBSP}active`}
              {` —${NBSP}${settings.available_memory_gb ?? 0}${NBSP}GB${NBSP}available, batch${NBSP}${settings.batch_size ?? 0}`}
            </div>
            <select
              className="sonvex-field"
              value={settings.active_device}
              disabled={switching || ingesting}
              onChange={(e) => void changeDevice({ device: e.target.value })}
            >
              {settings.available_devices.map((d) => (
                <option key={d} value={d}>
                  {switching && d === settings.active_device ? "Switching device..." : deviceLabel(d)}
                </option>
              ))}
            </select>
            {settings.active_device !== "cpu" && (
              <div className="sonvex-setup-usage">
                <div>Resource Usage</div>
                <div className="text-sonvex-muted">
                  Lower values leave headroom for other apps — batch {settings.batch_size ?? 0}
                </div>
                <input
                  type="range"
                  className="sonvex-slider"
                  min={25}
                  max={100}
                  step={25}
                  value={usagePercent}
                  disabled={ingesting}
                  onChange={(e) => void changeDevice({ resource_usage: Number(e.target.value) / 100 })}
                />
                <span>{usagePercent}%</span>
              </div>
            )}
          </div>
        )}

        <button
          type="button"
          className="sonvex-primary-button sonvex-setup-start"
          disabled={!path || loading || ingesting}
          onClick={() => void start()}
        >
          {ingesting ? "Indexing..." : "Start Indexing"}
        </button>
        {error && (
          <p className="sonvex-setup-error" role="alert">
            {error}
          </p>
        )}

        {ingesting && status && (
          <div className="sonvex-setup-progress" data-testid="setup-progress">
            <div className="sonvex-setup-progress-line">
              <span className="sonvex-setup-progress-text">{progress ? progressLine(progress) : "Starting..."}</span>
              {percent !== null && <span className="font-mono">{percent}%</span>}
            </div>
            <div className={"sonvex-progress-bar" + (percent === null ? " is-pulsing" : "")}>
              <div style={{ width: percent === null ? "100%" : `${percent}%` }} />
            </div>
            <div className="sonvex-setup-counters font-mono">
              {progress && (progress.files_indexed ?? 0) > 0 && (
                <span>{(progress.files_indexed ?? 0).toLocaleString()} indexed</span>
              )}
              {progress && (progress.files_skipped ?? 0) > 0 && (
                <span>{(progress.files_skipped ?? 0).toLocaleString()} unchanged</span>
              )}
              {progress && (progress.files_failed ?? 0) > 0 && (
                <span className="is-error">{(progress.files_failed ?? 0).toLocaleString()} failed</span>
              )}
              {progress && (progress.rate ?? 0) > 0 && <span>{(progress.rate ?? 0).toLocaleString()} files/s</span>}
              {(!progress || ((progress.files_indexed ?? 0) === 0 && (progress.files_skipped ?? 0) === 0)) && (
                <span>{fileCount === null ? "Files not counted" : `${fileCount.toLocaleString()} files indexed`}</span>
              )}
            </div>
          </div>
        )}

        {log.length > 0 && (
          <div className="sonvex-setup-log font-mono" ref={logRef} data-testid="setup-log">
            {log.map((line, i) => {
              const tone = logLineTone(line);
              return (
                <div key={i} className={tone ? `is-${tone}` : undefined}>
                  {line}
                </div>
              );
            })}
          </div>
        )}

        {!ingesting && fileCount !== null && fileCount > 0 && (
          <p className="sonvex-setup-ready">{fileCount.toLocaleString()} files ready</p>
        )}
        {!ingesting && fileCount === null && (
          <p className="sonvex-setup-ready">The indexed files could not be counted.</p>
        )}
        {existingPaths.length > 0 && (
          <div className="sonvex-setup-libraries">
            <div className="text-sonvex-muted">Current libraries:</div>
            {existingPaths.map((p) => (
              <div key={p} className="font-mono">
                {p}
              </div>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
