import { describe, expect, it } from "vitest";
import { acceptStartupFault, renderedFaultKind, startupFaultCopy } from "./startupFault";

describe("start-up fault payloads", () => {
  it.each([
    ["a kind and a detail", { kind: "resources_missing", detail: "no Resources" }, { kind: "resources_missing", detail: "no Resources" }],
    ["a kind without a detail", { kind: "sidecar_start_failed" }, { kind: "sidecar_start_failed", detail: "" }],
    ["a detail that is not text", { kind: "x", detail: 5 }, { kind: "x", detail: "" }],
    ["an empty kind", { kind: "", detail: "d" }, null],
    ["a kind that is not text", { kind: 3 }, null],
    ["no object", "resources_missing", null],
    ["null", null, null],
  ])("%s", (_name, payload, expected) => {
    expect(acceptStartupFault(payload)).toEqual(expected);
  });
});

describe("start-up fault screen texts", () => {
  it.each([
    [
      "resources_missing",
      "Sonvex cannot find its own program files",
      "Sonvex could not locate the files it installs alongside itself, so it cannot start its search engine.",
      "Restart Sonvex. If this keeps happening, reinstall Sonvex Ornit - the installed copy is damaged.",
      "resources_missing",
    ],
    [
      "sidecar_start_failed",
      "Sonvex's search engine did not start",
      "Sonvex found its search engine but could not run it, so searching, browsing and playback are unavailable.",
      "Restart Sonvex. If it still will not start, reinstall Sonvex Ornit.",
      "sidecar_start_failed",
    ],
    [
      "disk_on_fire",
      "Sonvex could not finish starting",
      "Something Sonvex needs at startup did not load.",
      "Restart Sonvex. If it still will not start, reinstall Sonvex Ornit.",
      "unknown",
    ],
  ])("kind %s", (kind, summary, explanation, advice, recorded) => {
    expect(startupFaultCopy(kind, "Sonvex Ornit")).toEqual({
      summary,
      explanation,
      advice,
      button: "Restart Sonvex",
      action: "restart_sonvex",
    });
    expect(renderedFaultKind(kind)).toBe(recorded);
  });
});
