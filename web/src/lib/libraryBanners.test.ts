import { describe, expect, it } from "vitest";
import { missingHeading, offersUseAnyway, promptedRoots, relocatedText, sameRoot } from "./libraryBanners";

describe("missing-folder prompts", () => {
  it("one per offline library that is neither ignored nor dismissed, in the status's order", () => {
    expect(promptedRoots(["/a", "/b", "/c", "/d"], ["/b"], new Set(["/d"]))).toEqual(["/a", "/c"]);
    expect(promptedRoots([], ["/a"], new Set())).toEqual([]);
  });

  it.each([
    ["/Volumes/Field Drive/SFX", "Not mounted:"],
    ["\\\\studio-nas\\sfx", "Not mounted:"],
    ["/home/me/SFX", "Not found:"],
    ["/media/me/Volumes/SFX", "Not found:"],
  ])("%s: %s", (root, heading) => {
    expect(missingHeading(root)).toBe(heading);
  });

  it.each([
    ["The folder /x doesn't look like SFX: only 1 of 40 checked files are there.", true],
    ["library_not_found: /x", false],
    [null, false],
  ])("%j offers \"Use that folder anyway\": %s", (message, offered) => {
    expect(offersUseAnyway(message)).toBe(offered);
  });
});

it("the relocated notice counts the changed files among those checked", () => {
  expect(relocatedText(3, 40)).toBe(
    "3 of 40 checked files have changed timestamps. If these are the same files, refresh their fingerprints now" +
      " - otherwise the next re-scan re-analyzes the whole library.",
  );
});

it("roots compare without trailing separators", () => {
  expect(sameRoot("/a/b/", "/a/b")).toBe(true);
  expect(sameRoot("C:\\sfx\\", "C:\\sfx")).toBe(true);
  expect(sameRoot("/a/b", "/a/bc")).toBe(false);
});
