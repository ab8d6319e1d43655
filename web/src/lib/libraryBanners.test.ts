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
    ["/home/me/Volumes/SFX", "Not found:"],
    // Linux removable media (udisks, by hand) and the desktop's network mounts.
    ["/media/me/Field Drive/SFX", "Not mounted:"],
    ["/run/media/me/FIELD/SFX", "Not mounted:"],
    ["/mnt/nas/sfx", "Not mounted:"],
    ["/mnt", "Not mounted:"],
    ["/run/user/1000/gvfs/smb-share:server=nas,share=sfx/Doors", "Not mounted:"],
    ["/mntdata/sfx", "Not found:"],
    ["/mediafiles/sfx", "Not found:"],
    ["/run/user/1000/sfx", "Not found:"],
  ])("%s: %s", (root, heading) => {
    expect(missingHeading(root)).toBe(heading);
  });

  it.each([
    ["/srv/nas/sfx/Doors", ["/srv/nas/sfx"], "Not mounted:"],
    ["/srv/nas/sfx", ["/data", "/srv/nas/sfx/"], "Not mounted:"],
    ["/srv/nasty/Doors", ["/srv/nas"], "Not found:"],
    ["/srv/nas/sfx/Doors", [], "Not found:"],
  ])("%s under the system's unmounted points %j: %s", (root, points, heading) => {
    expect(missingHeading(root, points)).toBe(heading);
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
