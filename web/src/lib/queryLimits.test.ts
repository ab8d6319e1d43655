import { describe, expect, it } from "vitest";
import { MAX_QUERY_CHARS, MAX_QUERY_WORDS, capQuery, queryCapText, queryWords } from "./queryLimits";

const distinct = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `w${from + i}`).join(" ");

describe("query words as the service counts them", () => {
  it.each([
    ["Kick  kick_HARD-01", ["kick", "kick", "hard", "01"]],
    ["NOT metal", ["not", "metal"]],
    ["Éclat éclat", ["Éclat", "éclat"]],
    ["日本 語", ["日本", "語"]],
    ["  ,.;  ", []],
  ])("%j reads as %j", (text, words) => {
    expect(queryWords(text)).toEqual(words);
  });
});

describe("capping a query", () => {
  it.each([
    ["a plain query fits", "dark rumble NOT thunder", "dark rumble NOT thunder", null],
    ["a word repeated a hundred times counts once", "kick ".repeat(100), "kick ".repeat(100), null],
    ["the words' cap exactly fits", distinct(MAX_QUERY_WORDS), distinct(MAX_QUERY_WORDS), null],
    [
      "one word more is cut before it",
      distinct(MAX_QUERY_WORDS) + " extra",
      distinct(MAX_QUERY_WORDS) + " ",
      "words",
    ],
    [
      "a repeated word past the cap is kept, a new one is not",
      distinct(MAX_QUERY_WORDS) + " w0 W1 new w2",
      distinct(MAX_QUERY_WORDS) + " w0 W1 ",
      "words",
    ],
    ["the length cap exactly fits", "a".repeat(MAX_QUERY_CHARS), "a".repeat(MAX_QUERY_CHARS), null],
    ["a longer text is cut at the cap", "kick ".repeat(5000), "kick ".repeat(5000).slice(0, MAX_QUERY_CHARS), "length"],
  ] as const)("%s", (_, text, kept, cap) => {
    expect(capQuery(text)).toEqual({ text: kept, capped: cap });
  });

  it("counts characters, not UTF-16 units, as the service does", () => {
    const emoji = "🥁".repeat(MAX_QUERY_CHARS);
    expect(capQuery(emoji)).toEqual({ text: emoji, capped: null });
    expect(capQuery(emoji + "🥁").capped).toBe("length");
  });

  it("names each cap in its note", () => {
    expect(queryCapText("length")).toBe("A search holds at most 1000 characters");
    expect(queryCapText("words")).toBe("A search holds at most 32 different words");
  });
});
