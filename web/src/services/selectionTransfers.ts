// Copying and inserting rows from the keyboard and the panel: a selection of
// two or more rows goes as one set (in list order, refused when it went stale),
// otherwise one row alone. Inserts wait their turn in one queue.

import { exportErrorText, isSuperseded, type PlaybackSettings } from "../lib/regionExportNames";
import { selectedRowsInOrder, selectionMembers, type Selection } from "../lib/resultRows";
import type { ResultRow } from "../lib/sidecarTypes";
import { createInsertQueue } from "./insertQueue";
import type { TransferProgress, TransferService } from "./transferService";

export const STALE_COPY_TEXT = "The selection changed - nothing was copied";
export const STALE_INSERT_TEXT = "The selection changed - nothing was sent";

export type SelectionTransferService = Pick<
  TransferService,
  | "newGesture"
  | "currentGestureToken"
  | "copyRows"
  | "copyRowWithStoredSettings"
  | "insertItems"
  | "postTransferMessage"
  | "postFailure"
>;

export interface SelectionTransferDeps {
  transfers: SelectionTransferService;
  /** The newest selection, rows and preference, read at the moment of the gesture. */
  live(): { selection: Selection; results: ResultRow[]; applyPitchRateToSet: boolean };
  /** The speed and pitch the user hears now. */
  currentSettings(): PlaybackSettings;
  onProgress(progress: TransferProgress | null): void;
  showNotice(message: string, ok: boolean): void;
}

export function createSelectionTransfers(deps: SelectionTransferDeps) {
  const t = deps.transfers;
  const queue = createInsertQueue({
    newGesture: t.newGesture,
    currentGestureToken: t.currentGestureToken,
    insertItems: t.insertItems,
    postTransferMessage: t.postTransferMessage,
    currentSettings: deps.currentSettings,
    onProgress: deps.onProgress,
  });

  /** The selected rows in list order, "stale" or null (fewer than two selected). */
  const selected = () => {
    const l = deps.live();
    return { rows: selectedRowsInOrder(selectionMembers(l.selection), l.results), applyToSet: l.applyPitchRateToSet };
  };

  /** Copies a selection of two or more; false when there is none (the gesture is someone else's). */
  function multiCopy(): boolean {
    const { rows, applyToSet } = selected();
    if (rows === null) return false;
    if (rows === "stale") {
      t.postFailure(STALE_COPY_TEXT);
      return true;
    }
    const gesture = t.newGesture();
    t.copyRows(rows, { gesture, onProgress: deps.onProgress, applyPitchRateToSet: applyToSet }).then(
      () => t.postTransferMessage(gesture.token, `Copied ${rows.length} sounds`, true),
      (error) => {
        if (!isSuperseded(error)) t.postTransferMessage(gesture.token, exportErrorText(error) + " - nothing was copied", false);
      },
    ).finally(() => {
      if (gesture.isCurrent()) deps.onProgress(null);
    });
    return true;
  }

  /** Queues a selection of two or more for the DAW; false when there is none. */
  function multiInsert(): boolean {
    const { rows, applyToSet } = selected();
    if (rows === null) return false;
    if (rows === "stale") {
      t.postFailure(STALE_INSERT_TEXT);
      return true;
    }
    queue.submit(rows, applyToSet);
    return true;
  }

  /** Copies one row with the panel's stored speed and pitch; false when there is nothing to copy. */
  function copyRow(row: ResultRow | null): boolean {
    if (!row) return false;
    const g = t.newGesture();
    t.copyRowWithStoredSettings(row, g).catch((error) => {
      if (!isSuperseded(error)) deps.showNotice(exportErrorText(error) + " - nothing was copied", false);
    });
    return true;
  }

  function insertRow(row: ResultRow | null): boolean {
    if (!row) return false;
    queue.submit([row], false);
    return true;
  }

  return { multiCopy, multiInsert, copyRow, insertRow };
}

export type SelectionTransfers = ReturnType<typeof createSelectionTransfers>;
