// Sounds leaving the program: copy to the clipboard, insert into the DAW,
// drag out of the window. Every copy, insert or drag is a gesture; a newer
// gesture supersedes the older ones, which then stop at their next check and
// stay silent. Also the drag session that lets other parts of the page
// recognise rows being dragged.

import { hostErrorMessage } from "../bridge/hostErrors";
import type { StartDragRequest } from "../bridge/pluginCommands";
import { browserTimers, type HostInvoke, type KeyValueStorage, type Timers } from "../lib/hostTypes";
import {
  changesSound,
  dawInsertOf,
  exportErrorText,
  insertFailureText,
  insertSuccessText,
  isSuperseded,
  NEUTRAL_SETTINGS,
  RegionExportError,
  storedPlaybackSettings,
  TransferSupersededError,
  type DawInsert,
  type PlaybackSettings,
} from "../lib/regionExportNames";
import type { ResultRow } from "../lib/sidecarTypes";
import type { RegionExporter } from "./regionExporter";

export const DONE_STATUS_MS = 1500;
export const DRAG_SESSION_GRACE_MS = 2000;
export const DEFAULT_RENDER_CONCURRENCY = 4;

export interface TransferGesture {
  token: number;
  isCurrent(): boolean;
}

export interface TransferItem {
  file: ResultRow;
  playback: PlaybackSettings;
}

export interface TransferProgress {
  done: number;
  total: number;
}

export interface RenderSetOptions {
  gesture: TransferGesture;
  onProgress?: (progress: TransferProgress) => void;
  concurrency?: number;
}

export interface RowSetOptions {
  gesture: TransferGesture;
  onProgress?: (progress: TransferProgress) => void;
  applyPitchRateToSet?: boolean;
}

export type CopyStatus = "idle" | "copying" | "done";
export type InsertStatus = "idle" | "inserting" | "done";

export interface TransferServiceDeps {
  invoke: HostInvoke;
  exporter: RegionExporter;
  /** Where the preview panel keeps its speed and pitch. */
  storage: KeyValueStorage | null;
  /** Starts the drag plug-in's native drag; `onEvent` receives its outcome. */
  nativeDrag: (request: StartDragRequest, onEvent: (message: unknown) => void) => Promise<void>;
  timers?: Timers;
  now?: () => number;
}

/** The span a whole-file rendering covers, in ms. */
export function wholeFileEndMs(durationSeconds: number): number {
  const ms = Math.round((Number.isFinite(durationSeconds) ? durationSeconds : 0) * 1000);
  return Math.max(1, ms);
}

/** Drag-session key of a path: forward slashes, lower case. */
export function dragKey(path: string): string {
  return path.replace(/\\/g, "/").toLowerCase();
}

interface DragSession {
  files: ResultRow[];
  keys: Set<string>;
  endedAt: number | null;
}

export function createTransferService(deps: TransferServiceDeps) {
  const { invoke, exporter } = deps;
  const timers = deps.timers ?? browserTimers;
  const now = deps.now ?? (() => Date.now());

  // ---- gestures and messages
  let counter = 0;
  let gestureHook: ((token: number) => void) | null = null;
  let sink: ((text: string, success: boolean) => void) | null = null;
  let lastDelivered = -Infinity;

  function newGesture(): TransferGesture {
    const token = ++counter;
    gestureHook?.(token);
    return { token, isCurrent: () => counter === token };
  }

  function onGestureStarted(hook: (token: number) => void): () => void {
    gestureHook = hook;
    return () => {
      if (gestureHook === hook) gestureHook = null;
    };
  }

  function postTransferMessage(token: number, text: string, success: boolean): void {
    if (!sink || token < lastDelivered) return;
    lastDelivered = token;
    sink(text, success);
  }

  function onTransferMessage(next: (text: string, success: boolean) => void): () => void {
    sink = next;
    return () => {
      if (sink === next) sink = null;
    };
  }

  function postFailure(text: string): void {
    postTransferMessage(newGesture().token, text, false);
  }

  const ensureCurrent = (gesture: TransferGesture) => {
    if (!gesture.isCurrent()) throw new TransferSupersededError();
  };

  // ---- host hand-off
  async function copyFiles(paths: string[], gesture: TransferGesture): Promise<void> {
    ensureCurrent(gesture);
    await invoke("copy_files_to_clipboard", { paths });
  }

  async function insertIntoDaw(gesture: TransferGesture): Promise<DawInsert> {
    ensureCurrent(gesture);
    return dawInsertOf(await invoke<unknown>("insert_to_daw"));
  }

  const renderWhole = (file: ResultRow, s: PlaybackSettings) =>
    exporter.getRegionRender({
      fileId: file.id,
      startMs: 0,
      endMs: wholeFileEndMs(file.duration_seconds),
      rate: s.rate,
      preservePitch: s.preservePitch,
      pitch: s.pitch,
      sourcePath: file.file_path,
    });

  async function copyRowWithStoredSettings(row: ResultRow, gesture: TransferGesture): Promise<void> {
    const s = storedPlaybackSettings(deps.storage);
    const path = changesSound(s.rate, s.preservePitch, s.pitch) ? await renderWhole(row, s) : row.file_path;
    await copyFiles([path], gesture);
  }

  async function renderForTransfer(items: TransferItem[], options: RenderSetOptions): Promise<string[]> {
    const { gesture, onProgress } = options;
    const paths: string[] = new Array(items.length);
    const pending: number[] = [];
    items.forEach((item, i) => {
      const p = item.playback;
      if (changesSound(p.rate, p.preservePitch, p.pitch)) pending.push(i);
      else paths[i] = item.file.file_path;
    });
    const total = pending.length;
    let done = 0;
    let failed = false;
    let next = 0;
    const report = () => {
      if (!failed && gesture.isCurrent()) onProgress?.({ done, total });
    };
    if (total > 0) report();
    const worker = async () => {
      while (!failed) {
        ensureCurrent(gesture);
        const slot = next++;
        if (slot >= pending.length) return;
        const i = pending[slot];
        paths[i] = await renderWhole(items[i].file, items[i].playback);
        done++;
        report();
      }
    };
    const workers = Math.min(Math.max(1, options.concurrency ?? DEFAULT_RENDER_CONCURRENCY), total);
    try {
      await Promise.all(Array.from({ length: workers }, () => worker()));
    } catch (error) {
      failed = true;
      throw error;
    }
    ensureCurrent(gesture);
    return paths;
  }

  function renderRowsForTransfer(rows: ResultRow[], options: RowSetOptions): Promise<string[]> {
    const settings =
      rows.length === 1 || options.applyPitchRateToSet ? storedPlaybackSettings(deps.storage) : NEUTRAL_SETTINGS;
    return renderForTransfer(
      rows.map((file) => ({ file, playback: settings })),
      { gesture: options.gesture, onProgress: options.onProgress },
    );
  }

  async function copyRows(rows: ResultRow[], options: RowSetOptions): Promise<string[]> {
    const paths = await renderRowsForTransfer(rows, options);
    if (paths.length > 0) await copyFiles(paths, options.gesture);
    return paths;
  }

  async function insertItems(items: TransferItem[], options: RenderSetOptions): Promise<DawInsert> {
    if (items.length === 0) throw new Error("empty insert batch");
    const paths = await renderForTransfer(items, options);
    const sources = paths.filter((_path, i) => {
      const s = items[i].playback;
      return !changesSound(s.rate, s.preservePitch, s.pitch);
    });
    if (sources.length > 0) {
      let answer: unknown;
      try {
        answer = await invoke<unknown>("missing_source_paths", { paths: sources });
      } catch (error) {
        throw new RegionExportError("file_unavailable", "source check failed: " + hostErrorMessage(error));
      }
      if (!Array.isArray(answer) || !answer.every((p) => typeof p === "string")) {
        throw new RegionExportError(
          "file_unavailable",
          "source check failed: answer is not a list of paths: " + (answer === null ? "null" : typeof answer),
        );
      }
      if (answer.length > 0) {
        throw new RegionExportError("file_unavailable", "named source no longer exists: " + answer.join(", "));
      }
    }
    // On the clipboard first, so the sound is there whatever the paste does.
    await copyFiles(paths, options.gesture);
    return insertIntoDaw(options.gesture);
  }

  async function dragOut(paths: string[], imagePath: string, gesture: TransferGesture): Promise<unknown> {
    ensureCurrent(gesture);
    try {
      await invoke("drag_files", { paths });
      return null;
    } catch {
      // The in-window hand-off declines on this platform; the plug-in drags.
    }
    ensureCurrent(gesture);
    return new Promise<unknown>((resolve, reject) => {
      deps.nativeDrag({ item: paths, image: imagePath }, (outcome) => resolve(outcome)).catch(reject);
    });
  }

  // ---- the preview panel's copy and insert
  interface ControllerHooks {
    putSelectionOnClipboard(gesture: TransferGesture): Promise<void>;
    multiCopy(): boolean;
    multiInsert(): boolean;
    stopPlayback(): void;
    setCopyStatus(status: CopyStatus): void;
    setInsertStatus(status: InsertStatus): void;
  }

  function transferController(hooks: ControllerHooks) {
    let lastCopy = 0;
    let lastInsert = 0;

    async function copy(): Promise<void> {
      if (hooks.multiCopy()) return;
      const g = newGesture();
      lastCopy = g.token;
      hooks.setCopyStatus("copying");
      try {
        await hooks.putSelectionOnClipboard(g);
      } catch (error) {
        if (lastCopy === g.token) hooks.setCopyStatus("idle");
        if (!isSuperseded(error)) postTransferMessage(g.token, exportErrorText(error) + " - nothing was copied", false);
        return;
      }
      if (lastCopy !== g.token) return;
      hooks.setCopyStatus("done");
      timers.setTimeout(() => {
        if (lastCopy === g.token) hooks.setCopyStatus("idle");
      }, DONE_STATUS_MS);
    }

    async function insert(): Promise<void> {
      hooks.stopPlayback();
      if (hooks.multiInsert()) return;
      const g = newGesture();
      lastInsert = g.token;
      hooks.setInsertStatus("inserting");
      try {
        await hooks.putSelectionOnClipboard(g);
      } catch (error) {
        hooks.setInsertStatus("idle");
        if (!isSuperseded(error)) postTransferMessage(g.token, exportErrorText(error) + " - nothing was sent", false);
        return;
      }
      let inserted: DawInsert;
      try {
        inserted = await insertIntoDaw(g);
      } catch (error) {
        hooks.setInsertStatus("idle");
        if (!isSuperseded(error)) postTransferMessage(g.token, insertFailureText(error), false);
        return;
      }
      hooks.setInsertStatus("done");
      postTransferMessage(g.token, insertSuccessText(inserted), true);
      timers.setTimeout(() => {
        if (lastInsert === g.token) hooks.setInsertStatus("idle");
      }, DONE_STATUS_MS);
    }

    return { copy, insert };
  }

  /** The results list's copy button for one row. */
  async function copyRowButton(
    row: ResultRow,
    setStatus: (status: CopyStatus) => void,
    tokenSlot: { current: number | null },
  ): Promise<void> {
    const g = newGesture();
    tokenSlot.current = g.token;
    setStatus("copying");
    try {
      await copyRowWithStoredSettings(row, g);
    } catch (error) {
      setStatus("idle");
      if (!isSuperseded(error)) postTransferMessage(g.token, exportErrorText(error) + " - nothing was copied", false);
      return;
    }
    if (tokenSlot.current !== g.token) return;
    setStatus("done");
    timers.setTimeout(() => {
      if (tokenSlot.current === g.token) setStatus("idle");
    }, DONE_STATUS_MS);
  }

  /**
   * A copy or cut of selected text inside `element` takes a gesture, so that
   * a transfer still rendering does not overwrite what the user just copied.
   */
  function watchCopyCut(element: EventTarget, hasTextSelection: () => boolean = defaultHasTextSelection): () => void {
    const onCopy = () => {
      if (hasTextSelection()) newGesture();
    };
    element.addEventListener("copy", onCopy);
    element.addEventListener("cut", onCopy);
    return () => {
      element.removeEventListener("copy", onCopy);
      element.removeEventListener("cut", onCopy);
    };
  }

  // ---- drag session
  let session: DragSession | null = null;
  let dragged: ResultRow | null = null;
  const activity = new Set<(active: boolean) => void>();

  function beginDragSession(rows: ResultRow[]): void {
    session = { files: rows, keys: new Set(rows.map((r) => dragKey(r.file_path))), endedAt: null };
    dragged = rows[0] ?? null;
  }

  function addDragPaths(paths: string[]): void {
    if (!session) return;
    for (const p of paths) session.keys.add(dragKey(p));
  }

  function clearDragSession(): void {
    session = null;
  }

  function setDragActive(active: boolean): void {
    if (!active) {
      dragged = null;
      const s = session;
      if (s && s.endedAt === null) {
        s.endedAt = now();
        timers.setTimeout(() => {
          if (session === s) session = null;
        }, DRAG_SESSION_GRACE_MS);
      }
    }
    for (const l of [...activity]) l(active);
  }

  function onDragActivity(listener: (active: boolean) => void): () => void {
    activity.add(listener);
    return () => {
      activity.delete(listener);
    };
  }

  /** The rows of the session an operating-system drop came from, or null when the drop is not ours. */
  function takeDraggedRows(paths: string[]): ResultRow[] | null {
    const s = session;
    if (!s) return null;
    if (s.endedAt !== null && now() - s.endedAt > DRAG_SESSION_GRACE_MS) {
      session = null;
      return null;
    }
    if (paths.length === 0 || paths.some((p) => !s.keys.has(dragKey(p)))) return null;
    session = null;
    return s.files;
  }

  return {
    newGesture,
    currentGestureToken: () => counter,
    onGestureStarted,
    postTransferMessage,
    onTransferMessage,
    postFailure,
    copyFiles,
    insertIntoDaw,
    copyRowWithStoredSettings,
    renderForTransfer,
    renderRowsForTransfer,
    copyRows,
    insertItems,
    dragOut,
    transferController,
    copyRowButton,
    watchCopyCut,
    beginDragSession,
    addDragPaths,
    clearDragSession,
    setDragActive,
    onDragActivity,
    draggedRow: () => dragged,
    takeDraggedRows,
  };
}

function defaultHasTextSelection(): boolean {
  if (typeof document === "undefined") return false;
  const active = document.activeElement as HTMLInputElement | HTMLTextAreaElement | null;
  if (active && (active.tagName === "INPUT" || active.tagName === "TEXTAREA")) {
    try {
      if (active.selectionStart !== null && active.selectionStart !== active.selectionEnd) return true;
    } catch {
      // Inputs without a text selection model throw here.
    }
  }
  return (globalThis.getSelection?.()?.toString() ?? "") !== "";
}

export type TransferService = ReturnType<typeof createTransferService>;
