import { describe, expect, it } from "vitest";
import { scrollLoadsMore } from "./resultsPaging";

describe("scrolling near the end of the results", () => {
  // 5000 px of rows in a 600 px window: the end is reached at scrollTop 4400.
  const at = (scrollTop: number) => ({ scrollHeight: 5000, clientHeight: 600, scrollTop });
  it.each([
    { name: "at the end", scrollTop: 4400, searching: false, loads: true },
    { name: "199 px before the end", scrollTop: 4201, searching: false, loads: true },
    { name: "199.5 px before the end", scrollTop: 4200.5, searching: false, loads: true },
    { name: "exactly 200 px before the end", scrollTop: 4200, searching: false, loads: false },
    { name: "201 px before the end", scrollTop: 4199, searching: false, loads: false },
    { name: "at the top", scrollTop: 0, searching: false, loads: false },
    { name: "at the end while a search runs", scrollTop: 4400, searching: true, loads: false },
    { name: "199 px before the end while a search runs", scrollTop: 4201, searching: true, loads: false },
  ])("$name: loads more = $loads", ({ scrollTop, searching, loads }) => {
    expect(scrollLoadsMore(at(scrollTop), searching)).toBe(loads);
  });

  it("a list shorter than its window asks for more at once", () => {
    expect(scrollLoadsMore({ scrollHeight: 300, clientHeight: 600, scrollTop: 0 }, false)).toBe(true);
  });
});
