// The diagnostics records of the preview's playback engine: a file the engine
// refused to load, and a fault after it had taken the file. They go through
// the page's diagnostics logger; recording never fails into the view.

import { recordEvent as pageRecordEvent } from "../bridge/pageDiagnostics";
import type { RecordEvent } from "../lib/hostTypes";
import { loadFailureRecord } from "../lib/playbackErrorTable";

export function recordNativeRefused(fileId: number, error: unknown, record: RecordEvent = pageRecordEvent): void {
  const { code, message } = loadFailureRecord(fileId, error);
  quietly(() => record("audio.native_refused", "ERROR", { file_id: fileId, code, message }));
}

export function recordNativeFault(fileId: number, code: string, detail: string, record: RecordEvent = pageRecordEvent): void {
  quietly(() => record("audio.native_fault", "ERROR", { file_id: fileId, code, detail }));
}

function quietly(fn: () => void): void {
  try {
    fn();
  } catch {
    // A diagnostics failure must not stop the view's own handling of the failure.
  }
}
