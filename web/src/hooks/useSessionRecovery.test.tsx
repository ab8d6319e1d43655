import { act, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { useHeardMarks } from "./useHeardMarks";
import { testPendingScroll } from "./useSessionRecovery";

describe("a pending scroll offset", () => {
  const pending = { top: 2400, after: 3, expires: 10_000 };
  const pane = (scrollHeight: number, clientHeight = 600) => ({ scrollHeight, clientHeight, scrollTop: 0 });

  it.each([
    ["nothing pending", null, 0, 4, pane(5000), "none", 0],
    ["expired", pending, 10_001, 4, pane(5000), "expired", 0],
    ["the restored rows have not arrived", pending, 0, 3, pane(5000), "wait", 0],
    ["no pane", pending, 0, 4, null, "wait", 0],
    ["nothing to scroll yet", pending, 0, 4, pane(600), "wait", 0],
    ["the rows arrived", pending, 0, 4, pane(5000), "applied", 2400],
    ["limited to the pane's largest scroll", pending, 0, 4, pane(2000), "applied", 1400],
  ] as const)("%s", (_name, p, now, gen, box, answer, top) => {
    const target = box ? { ...box } : null;
    expect(testPendingScroll(p, now, gen, target)).toBe(answer);
    if (target) expect(target.scrollTop).toBe(top);
  });
});

describe("heard rows of a restored session", () => {
  it("survive the query change the restore itself makes, once", () => {
    const { result, rerender } = renderHook(({ q }) => useHeardMarks(q, null), { initialProps: { q: "" } });
    act(() => result.current.restoreHeard([4, 9], JSON.stringify(["rain", null])));
    rerender({ q: "rain" });
    expect([...result.current.heard]).toEqual([4, 9]);
    rerender({ q: "rain storm" });
    expect(result.current.heard.size).toBe(0);
  });

  it("a restore without heard rows keeps nothing back", () => {
    const { result, rerender } = renderHook(({ q }) => useHeardMarks(q, null), { initialProps: { q: "" } });
    act(() => result.current.restoreHeard([], JSON.stringify(["rain", null])));
    act(() => result.current.restoreHeard([], JSON.stringify(["rain", null])));
    rerender({ q: "rain" });
    expect(result.current.heard.size).toBe(0);
  });
});
