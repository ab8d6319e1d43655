// The shell plug-in commands the page calls, and typed calls for the ones
// whose arguments are fixed here. The host refuses any plug-in command that
// is not in the page's grant, so only these names should ever be sent.

import type { HostBridge, HostInvoke } from "./hostBridge";

export const PLUGIN_COMMANDS = {
  dialogOpen: "plugin:dialog|open",
  dialogSave: "plugin:dialog|save",
  pathResolveDirectory: "plugin:path|resolve_directory",
  dragStart: "plugin:drag|start_drag",
  windowInnerSize: "plugin:window|inner_size",
  windowScaleFactor: "plugin:window|scale_factor",
  shellOpen: "plugin:shell|open",
  updaterCheck: "plugin:updater|check",
  updaterDownload: "plugin:updater|download",
  updaterInstall: "plugin:updater|install",
  resourcesClose: "plugin:resources|close",
} as const;

export type PluginCommand = (typeof PLUGIN_COMMANDS)[keyof typeof PLUGIN_COMMANDS];

/** The directory that `plugin:path|resolve_directory` resolves against. */
export const RESOURCE_DIRECTORY = "resource";

/** Image shown under the pointer during a native drag-out, relative to the resources. */
export const DRAG_ICON_RESOURCE = "icons/32x32.png";

/** Folder picker for adding or relocating a library; null when the user cancelled. */
export async function pickFolder(invoke: HostInvoke): Promise<string | null> {
  const answer = await invoke<string | string[] | null>(PLUGIN_COMMANDS.dialogOpen, {
    options: { directory: true, multiple: false },
  });
  // A chooser may answer with a list even for one folder.
  return Array.isArray(answer) ? (answer[0] ?? null) : answer;
}

export interface SaveFilter {
  name: string;
  extensions: string[];
}

export interface SaveDialogOptions {
  title: string;
  defaultPath: string;
  filters: SaveFilter[];
}

/** Save dialog; resolves with the chosen path, or null when the user cancelled. */
export function pickSavePath(invoke: HostInvoke, options: SaveDialogOptions): Promise<string | null> {
  return invoke<string | null>(PLUGIN_COMMANDS.dialogSave, { options });
}

/** Absolute path of a file shipped with the application's resources. */
export function resolveResource(invoke: HostInvoke, path: string): Promise<string> {
  return invoke<string>(PLUGIN_COMMANDS.pathResolveDirectory, {
    directory: RESOURCE_DIRECTORY,
    path,
  });
}

export interface InnerSize {
  width: number;
  height: number;
}

/** Inner size of the page's own window in physical pixels. */
export function windowInnerSize(invoke: HostInvoke): Promise<InnerSize> {
  return invoke<InnerSize>(PLUGIN_COMMANDS.windowInnerSize);
}

/** Device scale factor of the page's own window. */
export function windowScaleFactor(invoke: HostInvoke): Promise<number> {
  return invoke<number>(PLUGIN_COMMANDS.windowScaleFactor);
}

/** Opens a URL in the user's browser or mail program; the host takes http, https and mailto only. */
export function openExternal(invoke: HostInvoke, url: string): Promise<void> {
  return invoke<void>(PLUGIN_COMMANDS.shellOpen, { path: url });
}

export interface StartDragRequest {
  /** Files offered to the drop target. */
  item: string[];
  /** Absolute path of the image shown under the pointer. */
  image: string;
  /** Drag mode; left out when the host's default applies. */
  mode?: string;
}

/**
 * Starts a native drag-out of files. The host reports the drag's outcome on a
 * callback channel; `onEvent` receives those messages in order. Rejects with
 * the host's error, or with NoBridgeError outside the host.
 */
export function startDrag<T = unknown>(
  bridge: Pick<HostBridge, "invoke" | "createChannel">,
  request: StartDragRequest,
  onEvent: (message: T) => void,
): Promise<void> {
  const channel = bridge.createChannel<T>(onEvent);
  const options = request.mode === undefined ? {} : { mode: request.mode };
  // Outside the host there is no channel; invoke then rejects without sending.
  return bridge.invoke<void>(PLUGIN_COMMANDS.dragStart, {
    item: request.item,
    image: request.image,
    options,
    onEvent: channel,
  });
}
