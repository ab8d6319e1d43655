// Three parts of the library management panel: the hardware settings, the
// keyword index update row and the diagnostics export.

import { useState } from "react";
import type { useDeviceSettings } from "../hooks/useDeviceSettings";
import { deviceLabel, usagePercent } from "../lib/deviceSettings";
import { exportDefaultName, exportFailedText, exportSavedText, hardwareLine } from "../lib/libraryPanelRules";
import type { KeywordMenuEntry } from "./LibraryPanel";
import { Check } from "./icons";

export function HardwareSection({
  hardware,
  ingesting,
}: {
  hardware: ReturnType<typeof useDeviceSettings>;
  ingesting: boolean;
}) {
  const { settings, switching, change } = hardware;
  if (!settings) return null;
  const percent = usagePercent(settings);
  return (
    <section className="sonvex-library-hardware" data-testid="panel-hardware">
      <h3 className="sonvex-label">Hardware</h3>
      <div>{settings.gpu_name || "CPU only"}</div>
      <label className="sonvex-library-setting">
        <span>Device:</span>
        {switching ? (
          <span className="text-sonvex-muted">Switching...</span>
        ) : (
          <select
            className="sonvex-field"
            value={settings.active_device}
            disabled={ingesting}
            onChange={(e) => void change({ device: e.target.value })}
          >
            {settings.available_devices.map((d) => (
              <option key={d} value={d}>
                {deviceLabel(d)}
              </option>
            ))}
          </select>
        )}
      </label>
      <div className="text-sonvex-muted">{hardwareLine(settings)}</div>
      {settings.active_device !== "cpu" && (
        <label className="sonvex-library-setting">
          <span>Resources:</span>
          <input
            type="range"
            className="sonvex-slider"
            aria-label="Resources"
            min={25}
            max={100}
            step={25}
            value={percent}
            disabled={ingesting}
            onChange={(e) => void change({ resource_usage: Number(e.target.value) / 100 })}
          />
          <span className="font-mono">{percent}%</span>
        </label>
      )}
    </section>
  );
}

export const KEYWORD_ROW_TEXT =
  "The keyword index uses an older format. Updating it makes Force Re-index and removing a library faster. " +
  "Nothing is re-indexed, and search keeps working while it runs.";

/** The keyword update row; once shown its space stays, holding the done line or nothing. */
export function KeywordRow({ entry, disabled }: { entry: KeywordMenuEntry | null; disabled: boolean }) {
  if (entry?.show) {
    return (
      <section className="sonvex-library-keyword" data-testid="keyword-update">
        <p>{KEYWORD_ROW_TEXT}</p>
        <button
          type="button"
          className="sonvex-text-button"
          disabled={entry.busy || disabled}
          onClick={entry.onUpdate}
        >
          {entry.busy ? "Updating keyword index..." : "Update keyword index"}
        </button>
        {entry.outcome && (
          <p
            className={"sonvex-library-outcome" + (entry.outcome.tone === "failed" ? " is-error" : "")}
            data-testid="keyword-update-outcome"
          >
            {entry.outcome.line}
          </p>
        )}
      </section>
    );
  }
  return (
    <section className="sonvex-library-keyword">
      {entry?.done && (
        <p className="sonvex-library-done" data-testid="keyword-update-done">
          <Check size={12} /> The keyword index is updated.
        </p>
      )}
    </section>
  );
}

export interface SaveDialogRequest {
  title: string;
  defaultPath: string;
  filters: { name: string; extensions: string[] }[];
}

/** What the export asks of the host: a place to save, then the bundle written there. */
export interface DiagnosticsHost {
  /** The save dialog; null when the user cancelled. */
  pickSavePath(options: SaveDialogRequest): Promise<string | null>;
  /** Writes the bundle; answers the path written. */
  exportBundle(dest: string, includeNames: boolean): Promise<unknown>;
  now?: () => Date;
}

export const EXPORT_TITLE =
  "Saves a zip of Sonvex's logs and settings to a place you choose, to send to support if something goes wrong. " +
  "File paths are left out and nothing is uploaded.";
export const NAMES_TITLE =
  "Adds the names of your library folders to the bundle, which can help support. Full paths are never included.";

export function DiagnosticsSection({ host }: { host: DiagnosticsHost }) {
  const [exporting, setExporting] = useState(false);
  const [includeNames, setIncludeNames] = useState(false);
  const [message, setMessage] = useState<string | null>(null);

  const run = async () => {
    if (exporting) return;
    setExporting(true);
    try {
      let dest: string | null;
      try {
        dest = await host.pickSavePath({
          title: "Export diagnostics bundle",
          defaultPath: exportDefaultName((host.now ?? (() => new Date()))()),
          filters: [{ name: "Zip archive", extensions: ["zip"] }],
        });
      } catch (e) {
        setMessage(exportFailedText(e));
        return;
      }
      if (!dest) return;
      try {
        setMessage(exportSavedText(await host.exportBundle(dest, includeNames)));
      } catch (e) {
        setMessage(exportFailedText(e));
      }
    } finally {
      setExporting(false);
    }
  };

  return (
    <section className="sonvex-library-diagnostics">
      <button type="button" className="sonvex-text-button" title={EXPORT_TITLE} disabled={exporting} onClick={() => void run()}>
        {exporting ? "Exporting…" : "Export diagnostics…"}
      </button>
      <label className="sonvex-library-check" title={NAMES_TITLE}>
        <input
          type="checkbox"
          checked={includeNames}
          disabled={exporting}
          onChange={(e) => setIncludeNames(e.target.checked)}
        />
        Include library folder names
      </label>
      {message && (
        <p className="sonvex-library-message" data-testid="export-message">
          {message}
        </p>
      )}
    </section>
  );
}
