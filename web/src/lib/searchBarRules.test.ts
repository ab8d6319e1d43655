import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  createQueryDebounce,
  draggedResultName,
  isAudioDropFile,
  isCompactBar,
  lockButtonTitle,
  notHints,
  parseBlendPercent,
  showsExampleBox,
  shuffleTitle,
} from "./searchBarRules";

describe("search bar rules", () => {
  it.each([
    [{ name: "notes.txt", type: "text/plain" }, false],
    [{ name: "BOOM.AIFF", type: "" }, true],
    [{ name: "x", type: "audio/x-wav" }, true],
    [{ name: "wav", type: "" }, false],
    [{ name: "a.opus", type: "application/octet-stream" }, true],
  ])("%o is audio: %s", (file, expected) => {
    expect(isAudioDropFile(file)).toBe(expected);
  });

  it.each([
    ["150", 1],
    ["42", 0.42],
    ["4x2", 0.42],
    ["", null],
    ["abc", null],
  ])("percentage %j sets %s", (text, alpha) => {
    expect(parseBlendPercent(text)).toBe(alpha);
  });

  it("builds the NOT hint line", () => {
    expect(notHints('explosion NOT debris not wood -rain')).toEqual({
      exclusions: "Excluding debris",
      suggestions: "Did you mean NOT wood, NOT rain? Use uppercase NOT to exclude.",
      tooltip: "Excluding debris · Did you mean NOT wood, NOT rain? Use uppercase NOT to exclude.",
    });
    expect(notHints("rain")).toEqual({ exclusions: null, suggestions: null, tooltip: "" });
  });

  it("knows the compact width, the example box and the fallback name", () => {
    expect([isCompactBar(0), isCompactBar(880), isCompactBar(881)]).toEqual([false, true, false]);
    expect(showsExampleBox("kick.wav", [])).toBe(true);
    expect(showsExampleBox("kick.wav", ["rain", "kick.wav"])).toBe(false);
    expect(showsExampleBox(null, [])).toBe(false);
    expect(draggedResultName("Impacts/hit.wav")).toBe("hit.wav");
    expect(draggedResultName("")).toBe("audio.wav");
  });

  it("titles the lock and shuffle buttons with the platform chord", () => {
    expect(lockButtonTitle(false, 0, true)).toBe("Run a search first, then lock its results to search within them");
    expect(lockButtonTitle(true, 2, false)).toBe("Lock again - stack another search-within layer (Ctrl+L)");
    expect(shuffleTitle(false, false, true)).toBe("Randomize order - see a random slice of your library (⌘S)");
    expect(shuffleTitle(true, true, false)).toBe("Randomized order on - click to return to ranked order (Ctrl+S)");
  });
});

describe("typing debounce", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("hands over the last text of a burst after 300 ms and an emptied field at once", () => {
    const sent: string[] = [];
    const d = createQueryDebounce((t) => sent.push(t));
    d.change("r");
    d.change("rain");
    vi.advanceTimersByTime(299);
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual(["rain"]);
    d.change("rai");
    d.change("  ");
    expect(sent).toEqual(["rain", "  "]);
    vi.advanceTimersByTime(1000);
    expect(sent).toHaveLength(2);
  });

  it("follows a new query from the controller and empties on Escape", () => {
    const sent: string[] = [];
    const d = createQueryDebounce((t) => sent.push(t));
    d.change("wind");
    d.syncQuery("thunder");
    vi.advanceTimersByTime(1000);
    expect(sent).toEqual([]);
    expect(d.text()).toBe("thunder");
    expect(d.escape("thunder")).toBe(false);
    d.change("thunder 2");
    expect(d.escape("thunder")).toBe(true);
    expect(sent).toEqual([""]);
  });

  it("keeps typing that follows an emptied field when the controller echoes the empty text late", () => {
    const sent: string[] = [];
    const d = createQueryDebounce((t) => sent.push(t));
    d.syncQuery("tone");
    d.change("");
    d.change("0");
    d.change("01");
    // The controller's "" arrives after the keys: it is our own hand-over, not a new query.
    expect(d.syncQuery("")).toBe(false);
    expect(d.text()).toBe("01");
    vi.advanceTimersByTime(300);
    expect(sent).toEqual(["", "01"]);
    // Once echoed, the same text from the controller again (history) is a new query.
    expect(d.syncQuery("01")).toBe(false);
    d.change("01 kick");
    expect(d.syncQuery("")).toBe(true);
    expect(d.text()).toBe("");
    vi.advanceTimersByTime(1000);
    expect(sent).toEqual(["", "01"]);
  });
});
