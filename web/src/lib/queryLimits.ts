// What one text search may hold: the search service refuses a query longer than
// MAX_QUERY_CHARS characters or with more than MAX_QUERY_WORDS different words
// (its cost follows them), and the search field stops the user at the same caps.
// Words are counted as the service counts them: runs of ASCII letters and digits
// or of any other non-ASCII character, with ASCII letters lower-cased.

export const MAX_QUERY_CHARS = 1000;
export const MAX_QUERY_WORDS = 32;

export type QueryCap = "length" | "words";

const WORD_CHAR = /[A-Za-z0-9\u0080-\u{10FFFF}]/u;

function lowerAscii(word: string): string {
  return word.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

/** The query's words in order, as the service reads them. */
export function queryWords(text: string): string[] {
  const out: string[] = [];
  let cur = "";
  for (const ch of text) {
    if (WORD_CHAR.test(ch)) cur += ch;
    else if (cur !== "") {
      out.push(lowerAscii(cur));
      cur = "";
    }
  }
  if (cur !== "") out.push(lowerAscii(cur));
  return out;
}

/**
 * The text cut to the caps: at MAX_QUERY_CHARS characters, and before the word
 * that would be the first one past MAX_QUERY_WORDS different words. `capped`
 * names the cap that cut it, or is null when the text fits.
 */
export function capQuery(text: string): { text: string; capped: QueryCap | null } {
  const chars = Array.from(text);
  let capped: QueryCap | null = null;
  let kept = chars.length;
  if (chars.length > MAX_QUERY_CHARS) {
    kept = MAX_QUERY_CHARS;
    capped = "length";
  }
  const seen = new Set<string>();
  let start = -1;
  for (let i = 0; i <= kept; i++) {
    const inWord = i < kept && WORD_CHAR.test(chars[i]);
    if (inWord && start < 0) start = i;
    if (inWord || start < 0) continue;
    // A word that runs into the length cut is judged as it stands.
    seen.add(lowerAscii(chars.slice(start, i).join("")));
    if (seen.size > MAX_QUERY_WORDS) {
      kept = start;
      capped = "words";
      break;
    }
    start = -1;
  }
  return { text: capped ? chars.slice(0, kept).join("") : text, capped };
}

/** The note the search field shows while the text sits at a cap. */
export function queryCapText(cap: QueryCap): string {
  return cap === "length"
    ? `A search holds at most ${MAX_QUERY_CHARS} characters`
    : `A search holds at most ${MAX_QUERY_WORDS} different words`;
}
