// The page's side of transfers: copy/cut of page text starts a gesture, a new
// gesture clears the shown progress, transfer messages go to the notice toast,
// and the page shows it is busy while a transfer bakes.

import { useEffect, useState } from "react";
import type { TransferProgress, TransferService } from "../services/transferService";

export function useTransferProgress(
  transfers: TransferService | null | undefined,
  showNotice: (message: string, ok: boolean) => void,
) {
  const [progress, setProgress] = useState<TransferProgress | null>(null);

  useEffect(() => {
    if (!transfers) return;
    const offCopy = transfers.watchCopyCut(document);
    const offGesture = transfers.onGestureStarted(() => setProgress(null));
    const offMessages = transfers.onTransferMessage(showNotice);
    return () => {
      offCopy();
      offGesture();
      offMessages();
    };
  }, [transfers, showNotice]);

  useEffect(() => {
    document.body.classList.toggle("sonvex-transfer-baking", progress !== null);
  }, [progress]);

  return { progress, setProgress };
}
