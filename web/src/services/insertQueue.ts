// Inserting sounds into the DAW in front, one batch at a time: files asked for
// while a batch runs wait (a file already waiting is replaced in place) and go
// as the next batch; waiting files that a newer copy or transfer overtook are
// dropped when their batch starts.

import {
  insertFailureText,
  insertSuccessText,
  isSuperseded,
  NEUTRAL_SETTINGS,
  type DawInsert,
  type PlaybackSettings,
} from "../lib/regionExportNames";
import type { ResultRow } from "../lib/sidecarTypes";
import type { TransferGesture, TransferItem, TransferProgress } from "./transferService";

export interface InsertQueueItem {
  id: number;
  file: ResultRow;
  playback: PlaybackSettings;
  /** The transfer-gesture counter when the item was queued. */
  watermark: number;
}

export interface InsertQueueDeps {
  newGesture(): TransferGesture;
  currentGestureToken(): number;
  insertItems(
    items: TransferItem[],
    options: { gesture: TransferGesture; onProgress?: (p: TransferProgress) => void },
  ): Promise<DawInsert>;
  postTransferMessage(token: number, text: string, success: boolean): void;
  /** The speed and pitch the user hears now. */
  currentSettings(): PlaybackSettings;
  onProgress(progress: TransferProgress | null): void;
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export const CANCELLED_TEXT = "Queued insert cancelled - a newer copy or transfer superseded it";

export function createInsertQueue(deps: InsertQueueDeps) {
  let running: Promise<void> | null = null;
  let waiting: InsertQueueItem[] = [];

  async function runBatch(batch: InsertQueueItem[]): Promise<void> {
    const counter = deps.currentGestureToken();
    const dropped = batch.filter((i) => i.watermark < counter);
    const kept = batch.filter((i) => i.watermark >= counter);
    const c = dropped.reduce((m, i) => Math.max(m, i.watermark), 0);
    const suffix =
      dropped.length > 0 ? ` - ${plural(dropped.length, "earlier queued sound")} cancelled by a newer action` : "";
    if (kept.length === 0) {
      deps.postTransferMessage(c, CANCELLED_TEXT, false);
      return;
    }
    const gesture = deps.newGesture();
    try {
      const inserted = await deps.insertItems(
        kept.map((i) => ({ file: i.file, playback: i.playback })),
        { gesture, onProgress: (p) => deps.onProgress(p) },
      );
      deps.postTransferMessage(gesture.token, insertSuccessText(inserted, kept.length) + suffix, dropped.length === 0);
    } catch (error) {
      if (isSuperseded(error)) {
        if (dropped.length > 0) deps.postTransferMessage(c, CANCELLED_TEXT, false);
      } else {
        deps.postTransferMessage(gesture.token, insertFailureText(error) + suffix, false);
      }
    } finally {
      if (gesture.isCurrent()) deps.onProgress(null);
    }
  }

  function pump(batch: InsertQueueItem[]): void {
    running = runBatch(batch).finally(() => {
      running = null;
      if (waiting.length > 0) {
        const next = waiting;
        waiting = [];
        pump(next);
      }
    });
  }

  /** Queues files for the DAW; with one file, or `applyToSet`, the current speed and pitch go with them. */
  function submit(files: ResultRow[], applyToSet: boolean): void {
    if (files.length === 0) return;
    const playback = files.length === 1 || applyToSet ? deps.currentSettings() : { ...NEUTRAL_SETTINGS };
    const watermark = deps.currentGestureToken();
    const items = files.map((file) => ({ id: file.id, file, playback, watermark }));
    if (!running) {
      pump(items);
      return;
    }
    for (const item of items) {
      const at = waiting.findIndex((w) => w.id === item.id);
      if (at >= 0) waiting[at] = item;
      else waiting.push(item);
    }
    deps.postTransferMessage(
      watermark,
      `Queued ${plural(waiting.length, "sound")} - sending after the current insert`,
      true,
    );
  }

  return { submit, waitingCount: () => waiting.length, busy: () => running !== null };
}

export type InsertQueue = ReturnType<typeof createInsertQueue>;
