// The root's multi-file copy and insert over the page's transfer service,
// reading the newest selection and rows when a gesture starts.

import { useMemo } from "react";
import type { KeyValueStorage } from "../lib/hostTypes";
import { storedPlaybackSettings } from "../lib/regionExportNames";
import { createSelectionTransfers } from "../services/selectionTransfers";
import type { TransferProgress, TransferService } from "../services/transferService";
import type { RowAuditionLive } from "./useRowAudition";

export interface SelectionTransferInputs {
  transfers: TransferService | null | undefined;
  storage: KeyValueStorage | null;
  live: { readonly current: Pick<RowAuditionLive, "selection" | "results" | "prefs"> };
  onProgress: (progress: TransferProgress | null) => void;
  showNotice: (message: string, ok: boolean) => void;
}

const none = { multiCopy: () => false, multiInsert: () => false, copyRow: () => false, insertRow: () => false };

export function useSelectionTransfers({ transfers, storage, live, onProgress, showNotice }: SelectionTransferInputs) {
  return useMemo(() => {
    if (!transfers) return none;
    return createSelectionTransfers({
      transfers,
      live: () => ({
        selection: live.current.selection,
        results: live.current.results,
        applyPitchRateToSet: live.current.prefs.multiTransferPitchRate,
      }),
      currentSettings: () => storedPlaybackSettings(storage),
      onProgress,
      showNotice,
    });
  }, [transfers, storage, live, onProgress, showNotice]);
}
