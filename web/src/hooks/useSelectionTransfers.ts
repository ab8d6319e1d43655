// Copying and inserting rows from the keyboard and the panel: a selection of
// two or more rows goes as one set (in list order, refused when it went stale),
// otherwise the focused row alone. Inserts wait their turn in one queue.

import { useCallback, useMemo } from "react";
import { exportErrorText, storedPlaybackSettings } from "../lib/regionExportNames";
import type { KeyValueStorage } from "../lib/hostTypes";
import { selectedRowsInOrder, selectionMembers } from "../lib/resultRows";
import type { ResultRow } from "../lib/sidecarTypes";
import { createInsertQueue } from "../services/insertQueue";
import type { TransferProgress, TransferService } from "../services/transferService";
import type { RowAuditionLive } from "./useRowAudition";

export interface SelectionTransferInputs {
  transfers: TransferService | null | undefined;
  storage: KeyValueStorage | null;
  live: { readonly current: Pick<RowAuditionLive, "selection" | "results" | "prefs"> };
  onProgress: (progress: TransferProgress | null) => void;
  showNotice: (message: string, ok: boolean) => void;
}

export function useSelectionTransfers({ transfers, storage, live, onProgress, showNotice }: SelectionTransferInputs) {
  const multiCopy = useCallback((): boolean => {
    const t = transfers;
    const l = live.current;
    const ids = selectionMembers(l.selection);
    if (!t || ids.size < 2) return false;
    const rows = selectedRowsInOrder(ids, l.results);
    if (rows === null) return false;
    if (rows === "stale") {
      t.postFailure("The selection changed - nothing was copied");
      return true;
    }
    const gesture = t.newGesture();
    t.copyRows(rows, {
      gesture,
      onProgress,
      applyPitchRateToSet: l.prefs.multiTransferPitchRate,
    }).then(
      () => {
        onProgress(null);
        t.postTransferMessage(gesture.token, `Copied ${rows.length} sounds`, true);
      },
      (error) => {
        onProgress(null);
        if (gesture.isCurrent()) t.postTransferMessage(gesture.token, exportErrorText(error) + " - nothing was copied", false);
      },
    );
    return true;
  }, [transfers, live, onProgress]);

  const insertQueue = useMemo(() => {
    const t = transfers;
    if (!t) return null;
    return createInsertQueue({
      newGesture: t.newGesture,
      currentGestureToken: t.currentGestureToken,
      insertItems: t.insertItems,
      postTransferMessage: t.postTransferMessage,
      currentSettings: () => storedPlaybackSettings(storage),
      onProgress,
    });
  }, [transfers, storage, onProgress]);

  const multiInsert = useCallback((): boolean => {
    const t = transfers;
    const l = live.current;
    const ids = selectionMembers(l.selection);
    if (!t || !insertQueue || ids.size < 2) return false;
    const rows = selectedRowsInOrder(ids, l.results);
    if (rows === null) return false;
    if (rows === "stale") {
      t.postFailure("The selection changed - nothing was sent");
      return true;
    }
    insertQueue.submit(rows, l.prefs.multiTransferPitchRate);
    return true;
  }, [transfers, live, insertQueue]);

  /** Copies one row with the panel's stored speed and pitch; false when there is nothing to copy. */
  const copyRow = (row: ResultRow | null): boolean => {
    const t = transfers;
    if (!row || !t) return false;
    const g = t.newGesture();
    t.copyRowWithStoredSettings(row, g).catch((error) => {
      if (g.isCurrent()) showNotice(exportErrorText(error) + " - nothing was copied", false);
    });
    return true;
  };
  const insertRow = (row: ResultRow | null): boolean => {
    if (!row || !insertQueue) return false;
    insertQueue.submit([row], false);
    return true;
  };

  return { multiCopy, multiInsert, copyRow, insertRow };
}
