// The search service words a refusal as its code, a colon and a sentence
// ("library_overlaps: /a and /a/b overlap - ..."); some are a bare code. The
// page decides by the code and shows the user the sentence. Pure.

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
