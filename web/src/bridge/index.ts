// The page's road to the host: bridge wrapper, plug-in commands, event hook
// and the web diagnostics logger.

export { BRIDGE_GLOBAL, readInjectedBridge } from "./ipc";
export type {
  CodedHostError,
  HostErrorValue,
  HostEvent,
  IpcChannel,
  IpcChannelConstructor,
  SonvexIpc,
  UnlistenFn,
} from "./ipc";
export { createHostBridge, isNoBridgeError, NoBridgeError } from "./hostBridge";
export type { HostBridge, HostInvoke } from "./hostBridge";
export { hostErrorMessage, isCodedHostError } from "./hostErrors";
export { hostBridge, hostInvoke, isInsideHost } from "./pageBridge";
export * from "./pluginCommands";
export * from "./hostEvents";
export { READ_DROPPED_FILE, readDroppedFile } from "./droppedFiles";
export { useHostEvent } from "./useHostEvent";
export {
  createWebDiagnosticsLogger,
  errorClass,
  FLUSH_AT_COUNT,
  FLUSH_DELAY_MS,
  LEVEL_VALUES,
  QUEUE_CAP,
} from "./webDiagnostics";
export type {
  DiagFields,
  DiagFieldValue,
  DiagLevel,
  LaunchContext,
  WebDiagnosticsLogger,
  WebDiagnosticsRecord,
} from "./webDiagnostics";
export {
  APP_VARIANT,
  flushEvents,
  installErrorHooks,
  recordEvent,
  startWebDiagnostics,
  webDiagnostics,
} from "./pageDiagnostics";
