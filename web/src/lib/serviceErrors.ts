// The search service words a refusal as its code, a colon and a sentence
// ("library_overlaps: /a and /a/b overlap - ..."); some are a bare code. The
// page decides by the code and shows the user the sentence; a damaged index
// ("index_damaged: <SQLite's words>") is told in the page's own words. Pure.

const LEADING_CODE = /^([a-z][a-z0-9_]*)(?::\s*|$)/;

/** The code a refusal starts with, or an empty text when it starts with none. */
export function serviceErrorCode(text: string | null | undefined): string {
  return LEADING_CODE.exec(text ?? "")?.[1] ?? "";
}

/** What the user reads of a refusal: its sentence without the code; a bare code or other text as it is. */
export function serviceErrorText(text: string | null | undefined): string {
  const t = text ?? "";
  const m = LEADING_CODE.exec(t);
  const rest = m ? t.slice(m[0].length) : "";
  if (!rest) return t;
  return rest.charAt(0).toUpperCase() + rest.slice(1);
}

/** Part of the index cannot be read: what the user reads where a list could not be shown. */
export const INDEX_DAMAGED_TEXT =
  "The search index is damaged. Repair it from “Search index damaged” in the status line.";

/** A read the service did not answer at all. */
export const SERVICE_UNANSWERED_TEXT = "The search service did not answer.";

/** The service found its index damaged. */
export const isIndexDamaged = (text: string | null | undefined): boolean => serviceErrorCode(text) === "index_damaged";

/** Why a read failed, for the user: the damaged index in plain words, another error as the service said it, else `fallback`. */
export function readFailureText(text: string | null | undefined, fallback: string): string {
  if (isIndexDamaged(text)) return INDEX_DAMAGED_TEXT;
  return text || fallback;
}
