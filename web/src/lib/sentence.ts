// A line of another part's words shown to the user as a sentence. Pure.

/** The text trimmed, with a capital first letter and a closing full stop unless it ends in one. */
export function asSentence(text: string): string {
  const t = text.trim();
  const capital = t.charAt(0).toUpperCase() + t.slice(1);
  return /[.!?]$/.test(capital) ? capital : `${capital}.`;
}
