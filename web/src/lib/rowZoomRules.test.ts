import { describe, expect, it } from "vitest";
import { menuArrowFocus, rowZoomOpacity } from "./appRootRules";

describe("row-zoom control opacity", () => {
  it.each([
    [{ open: true, pointerOver: false, lastScrollAt: 990, now: 1000 }, 1],
    [{ open: false, pointerOver: true, lastScrollAt: 400, now: 1000 }, 0.8],
    [{ open: false, pointerOver: true, lastScrollAt: 401, now: 1000 }, 0.5],
    [{ open: false, pointerOver: true, lastScrollAt: -Infinity, now: 0 }, 0.8],
    [{ open: false, pointerOver: false, lastScrollAt: -Infinity, now: 5000 }, 0.5],
  ])("%o gives %s", (opts, opacity) => {
    expect(rowZoomOpacity(opts)).toBe(opacity);
  });
});

describe("menu arrow focus", () => {
  it.each([
    ["ArrowRight", [true, true], 0, 1],
    ["ArrowDown", [true, true], 1, 0],
    ["ArrowLeft", [true, true], 0, 1],
    ["ArrowUp", [true, true], 1, 0],
    ["ArrowRight", [false, true], 1, 1],
    ["ArrowLeft", [true, false, true], 2, 0],
    ["ArrowRight", [true, false, true], 0, 2],
    ["ArrowRight", [true, true], -1, 0],
    ["ArrowLeft", [true, true], -1, 1],
    ["Tab", [true, true], 0, null],
    ["ArrowRight", [false, false], 0, null],
  ] as const)("%s over %o from %s focuses %s", (key, enabled, current, expected) => {
    expect(menuArrowFocus(key, enabled, current)).toBe(expected);
  });
});
