import type { CodedHostError } from "./ipc";

/** True for the {code, message} error object of the audio load and region render commands. */
export function isCodedHostError(value: unknown): value is CodedHostError {
  if (typeof value !== "object" || value === null) return false;
  const candidate = value as Record<string, unknown>;
  return typeof candidate.code === "string" && typeof candidate.message === "string";
}

/**
 * Readable text of whatever a command rejected with: the host's text error,
 * the message of a coded error, or the message of a page-side failure (no
 * bridge, a broken transport).
 */
export function hostErrorMessage(value: unknown): string {
  if (typeof value === "string") return value;
  if (isCodedHostError(value)) return value.message;
  if (value instanceof Error) return value.message || value.name;
  try {
    if (typeof value === "object" && value !== null) return JSON.stringify(value);
    return String(value);
  } catch {
    return "unknown error";
  }
}
