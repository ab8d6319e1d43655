// Names of the host events the page subscribes to, and the file-drop event
// the host's window emits when files from the desktop are dropped on it.

export const HOST_EVENTS = {
  nativeAudio: "native-audio-event",
  nativeAudioAnalysis: "native-audio-analysis",
  nativeAudioStream: "native-audio-stream",
  nativeAudioEngineGone: "native-audio-engine-gone",
  audioOutputChanged: "audio-output-changed",
  modelsHealState: "models-heal:state",
  startupFault: "startup:fault",
  fileDrop: "window:file-drop",
} as const;

export type HostEventName = (typeof HOST_EVENTS)[keyof typeof HOST_EVENTS];

/**
 * Payload of "window:file-drop". Only "drop" carries paths; the position is
 * in the window's physical pixels, relative to the page's top-left corner.
 */
export type FileDropPayload =
  | { type: "enter" | "over"; position: { x: number; y: number } }
  | { type: "drop"; paths: string[]; position: { x: number; y: number } }
  | { type: "leave" };

export interface FileDrop {
  paths: string[];
  position: { x: number; y: number };
}

/**
 * The dropped files and position of a "drop", or null for any other kind or
 * a payload that does not hold together (the page acts on nothing rather
 * than on half a drop).
 */
export function readFileDrop(payload: unknown): FileDrop | null {
  if (typeof payload !== "object" || payload === null) return null;
  const candidate = payload as Record<string, unknown>;
  if (candidate.type !== "drop") return null;
  const { paths, position } = candidate;
  if (!Array.isArray(paths) || !paths.every((path) => typeof path === "string" && path !== "")) {
    return null;
  }
  if (typeof position !== "object" || position === null) return null;
  const { x, y } = position as Record<string, unknown>;
  if (typeof x !== "number" || typeof y !== "number" || !Number.isFinite(x) || !Number.isFinite(y)) {
    return null;
  }
  return { paths: [...paths], position: { x, y } };
}
