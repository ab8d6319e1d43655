// The page's one diagnostics logger and the start-up step that wires it.

import { hostBridge } from "./pageBridge";
import { createWebDiagnosticsLogger } from "./webDiagnostics";
import type { DiagFields, DiagLevel, ErrorHookTarget, WebDiagnosticsLogger } from "./webDiagnostics";

// mono_ms counts from the moment this script started.
const scriptStart = performance.now();

export const webDiagnostics: WebDiagnosticsLogger = createWebDiagnosticsLogger({
  bridge: hostBridge,
  clock: { wallNow: () => Date.now(), monoNow: () => performance.now() },
  timers: {
    setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  },
  monoOrigin: scriptStart,
});

/** Records one structured diagnostics event; never throws. */
export function recordEvent(event: string, level: DiagLevel, fields?: DiagFields): void {
  webDiagnostics.recordEvent(event, level, fields);
}

export function flushEvents(): void {
  webDiagnostics.flushEvents();
}

export function installErrorHooks(target: ErrorHookTarget = window): void {
  webDiagnostics.installErrorHooks(target);
}

/** Edition key this front end reports in "app.mount". */
export const APP_VARIANT = "ornit";

/**
 * Runs once when the script starts, before the application renders: hooks
 * the page's errors, asks for the launch context and records "app.mount".
 */
export function startWebDiagnostics(
  logger: WebDiagnosticsLogger = webDiagnostics,
  target: ErrorHookTarget = window,
): void {
  logger.installErrorHooks(target);
  logger.recordEvent("app.mount", "INFO", {
    variant: APP_VARIANT,
    app_version: logger.launchContext()?.app_version ?? null,
  });
}
