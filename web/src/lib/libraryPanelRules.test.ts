import {
  exportDefaultName,
  exportFailedText,
  exportSavedText,
  hardwareLine,
  libraryRowView,
  offersForcedLocate,
  reindexButton,
  setAsideLibraries,
  setAsideNote,
} from "./libraryPanelRules";

describe("library panel rules", () => {
  const set = (...xs: string[]) => new Set(xs);

  it.each<[string, string]>([
    ["it lists the library /a again", "It lists the library /a again."],
    ["its folder lies inside the library /a. Remove one of the two", "Its folder lies inside the library /a. Remove one of the two."],
    ["it is the same folder as /a.", "It is the same folder as /a."],
    ["  ", "Not in use."],
  ])("the note of a library set aside: %j", (why, note) => {
    expect(setAsideNote(why)).toBe(note);
  });

  it("keeps the well-formed entries set aside, removable only when the service says so", () => {
    expect(setAsideLibraries(undefined)).toEqual([]);
    expect(
      setAsideLibraries([
        { path: "/a", why: "w", removable: true },
        { path: "/b", why: 3 },
        { why: "no path" },
        null,
        { path: "", why: "empty" },
      ]),
    ).toEqual([
      { path: "/a", why: "w", removable: true },
      { path: "/b", why: "", removable: false },
    ]);
  });

  it.each<[string, string[], string[], string[], object]>([
    ["a plain library", [], [], [], { dim: false, disabledTag: false, stateTag: null, bringOnline: false, locate: false, toggle: "Disable" }],
    ["offline", ["/a"], [], [], { dim: true, stateTag: "offline", locate: true, bringOnline: false }],
    ["offline and ignored", ["/a"], ["/a"], [], { dim: true, stateTag: "offline · ignored", locate: false, bringOnline: true }],
    ["ignored but reachable", [], ["/a"], [], { dim: false, stateTag: "ignored", bringOnline: true }],
    ["disabled", [], [], ["/a"], { dim: true, disabledTag: true, toggle: "Enable" }],
  ])("%s", (_n, offline, ignored, disabled, view) => {
    expect(libraryRowView("/a", set(...offline), set(...ignored), set(...disabled))).toMatchObject(view);
  });

  it.each<[string[], { label: string; disabled: boolean; paths: string[] | undefined }]>([
    [[], { label: "Reindex", disabled: false, paths: undefined }],
    [["/b"], { label: "Reindex (2)", disabled: false, paths: ["/a", "/c"] }],
    [["/a", "/b"], { label: "Reindex (1)", disabled: false, paths: ["/c"] }],
    [["/a", "/b", "/c"], { label: "Reindex", disabled: true, paths: [] }],
  ])("leaving %j out of three", (leftOut, want) => {
    const b = reindexButton(["/a", "/b", "/c"], set(...leftOut));
    expect(b).toMatchObject(want);
    expect(b.title).toBe(want.disabled ? "Check at least one library to reindex" : undefined);
  });

  it("words the hardware line by device", () => {
    expect(hardwareLine({ active_device: "cpu", available_devices: ["cpu"], available_memory_gb: 16, batch_size: 32 })).toBe(
      "No acceleration — 16 GB avail, batch 32",
    );
    expect(hardwareLine({ active_device: "cuda", available_devices: ["cpu", "cuda"] })).toBe(
      "GPU acceleration active — 0 GB avail, batch 0",
    );
  });

  it("names the bundle by the local date and time, each part two digits but the year", () => {
    expect(exportDefaultName(new Date(2025, 0, 3, 4, 5, 6))).toBe("sonvex-diagnostics-20250103-040506.zip");
    expect(exportDefaultName(new Date(1999, 11, 31, 23, 59, 59))).toBe("sonvex-diagnostics-19991231-235959.zip");
  });

  it.each<[unknown, string]>([
    ["/home/me/out/sonvex.zip", "Saved sonvex.zip"],
    ["", "Saved bundle"],
    [null, "Saved bundle"],
  ])("an export answered %j says %s", (path, text) => expect(exportSavedText(path)).toBe(text));

  it("a failed export names the error", () => {
    expect(exportFailedText("disk full")).toBe("Export failed: disk full");
    expect(exportFailedText(new Error("no access"))).toBe("Export failed: no access");
  });

  it("only an answer saying the folder does not look right offers the forced locate", () => {
    expect(offersForcedLocate("/x doesn't look like this library")).toBe(true);
    expect(offersForcedLocate("Failed to relocate library")).toBe(false);
    expect(offersForcedLocate(null)).toBe(false);
  });
});
