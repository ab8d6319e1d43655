// Parsers of NOT terms in a query: the exclusions the service will apply, and
// exclusions the user probably meant but wrote the wrong way.

/** Cuts a query into double-quoted runs (quotes kept) and runs of non-space characters. */
export function queryTokens(query: string): string[] {
  return query.match(/"[^"]*"|\S+/g) ?? [];
}

const isQuoted = (t: string) => t.length >= 2 && t.startsWith('"') && t.endsWith('"');

/** Terms excluded with an uppercase NOT, unquoted. */
export function notExclusions(query: string): string[] {
  const tokens = queryTokens(query);
  const out: string[] = [];
  for (let i = 0; i < tokens.length; i++) {
    if (tokens[i] !== "NOT" || i + 1 >= tokens.length) continue;
    let term = tokens[i + 1];
    if (term.startsWith('"')) term = term.slice(1);
    if (term.endsWith('"')) term = term.slice(0, -1);
    if (term !== "") out.push(term);
    i++;
  }
  return out;
}

/** Terms written as a lowercase "not x" or "-x", which the service treats as plain words. */
export function notSuggestions(query: string): string[] {
  const tokens = queryTokens(query);
  const out: string[] = [];
  const add = (t: string) => {
    if (!out.includes(t)) out.push(t);
  };
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    if (isQuoted(t)) continue;
    if (t === "NOT") {
      i++;
      continue;
    }
    if (t.toUpperCase() === "NOT") {
      if (i + 1 < tokens.length) {
        add(tokens[i + 1]);
        i++;
      }
      continue;
    }
    if (/^-+\p{L}/u.test(t)) add(t.replace(/^-+/, ""));
  }
  return out;
}
