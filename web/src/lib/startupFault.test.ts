import { describe, expect, it } from "vitest";
import {
  acceptStartupFault,
  dataFolderProblem,
  renderedFaultKind,
  startupFaultCopy,
  startupFaultDetailLine,
} from "./startupFault";

describe("start-up fault payloads", () => {
  it.each([
    ["a kind and a detail", { kind: "resources_missing", detail: "no Resources" }, { kind: "resources_missing", detail: "no Resources" }],
    ["a kind without a detail", { kind: "sidecar_start_failed" }, { kind: "sidecar_start_failed", detail: "" }],
    ["a detail that is not text", { kind: "x", detail: 5 }, { kind: "x", detail: "" }],
    [
      "the data folder of a data-folder fault",
      { kind: "sidecar_start_failed", detail: "d", data_folder: "/home/u/.local/share/sonvex" },
      { kind: "sidecar_start_failed", detail: "d", dataFolder: "/home/u/.local/share/sonvex" },
    ],
    ["a data folder that is not text", { kind: "x", detail: "d", data_folder: 1 }, { kind: "x", detail: "d" }],
    [
      "the search engine's own reason",
      { kind: "sidecar_start_failed", detail: "d", reason: " the index at /d/i was written by a newer version \n" },
      { kind: "sidecar_start_failed", detail: "d", reason: "the index at /d/i was written by a newer version" },
    ],
    ["a blank reason", { kind: "x", detail: "d", reason: "  " }, { kind: "x", detail: "d" }],
    ["a reason redaction emptied", { kind: "x", detail: "d", reason: "<unredacted-text-omitted>" }, { kind: "x", detail: "d" }],
    ["a reason that is not text", { kind: "x", detail: "d", reason: ["r"] }, { kind: "x", detail: "d" }],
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

describe("a search engine that cannot use its data folder", () => {
  const exited = "sidecar exited before reporting its port after 31 ms (ExitStatus(unix_wait_status(512)))";
  it.each([
    [
      "a folder this user cannot write",
      `${exited}: data folder unusable: path#0123456789abcdef: this user cannot write in it (Permission denied, mode 0555)`,
      "this user cannot write in it (Permission denied, mode 0555)",
    ],
    [
      "a folder where the index file belongs",
      `${exited}: data folder unusable: path#0123456789abcdef: sonvex-index.sqlite3 in it is a folder, not the index file`,
      "sonvex-index.sqlite3 in it is a folder, not the index file",
    ],
    [
      "a settings file another user owns",
      `${exited}: data folder unusable: path#0123456789abcdef: its settings file cannot be read (config.json: Permission denied, mode 0600, owned by root)`,
      "its settings file cannot be read (config.json: Permission denied, mode 0600, owned by root)",
    ],
    [
      "a folder another search engine holds",
      `${exited}: data folder unusable: path#0123456789abcdef: it is in use by another search service (process 4242, sonvex-ornit-sidecar)`,
      "it is in use by another search service (process 4242, sonvex-ornit-sidecar)",
    ],
    ["a folder with no problem said", `${exited}: data folder unusable: <unredacted-text-omitted>`, ""],
    ["another fault", exited, null],
  ])("%s", (_name, detail, problem) => {
    expect(dataFolderProblem(detail)).toBe(problem);
  });

  it("names the folder and its problem, and does not advise reinstalling", () => {
    const copy = startupFaultCopy(
      "sidecar_start_failed",
      "Sonvex Ornit",
      `${exited}: data folder unusable: path#0123456789abcdef: it is a file, not a folder`,
      "/home/u/.local/share/sonvex",
    );
    expect(copy.summary).toBe("Sonvex cannot use its data folder");
    expect(copy.explanation).toBe(
      "Sonvex keeps its index, favourites and settings in the folder /home/u/.local/share/sonvex, but it is a file, not a folder.",
    );
    expect(copy.advice).toMatch(/then restart Sonvex\. Reinstalling does not change this folder\.$/);
    expect(copy.advice).not.toMatch(/reinstall /i);
    expect(copy.action).toBe("restart_sonvex");
  });

  it("held by another search engine: names the folder and the holder, and advises ending that one", () => {
    const copy = startupFaultCopy(
      "sidecar_start_failed",
      "Sonvex Ornit",
      `${exited}: data folder unusable: path#0123456789abcdef: it is in use by another search service (process 4242, sonvex-ornit-sidecar)`,
      "/home/u/.local/share/sonvex",
    );
    expect(copy.summary).toBe("Sonvex's data folder is in use");
    expect(copy.explanation).toBe(
      "Sonvex keeps its index, favourites and settings in the folder /home/u/.local/share/sonvex, but it is in use by " +
        "another search service (process 4242, sonvex-ornit-sidecar). Only one search engine can use the folder at a " +
        "time, or each would undo the other's settings.",
    );
    expect(copy.advice).toMatch(/^Close the other Sonvex window, or end the process named here/);
    expect(copy.advice).not.toMatch(/writ|move away|reinstall /i);
    expect(copy.action).toBe("restart_sonvex");
  });

  it("without the folder from the host it speaks of its data folder; other faults keep their texts", () => {
    expect(
      startupFaultCopy("sidecar_start_failed", "Sonvex Ornit", `${exited}: data folder unusable: path#01: it is a file, not a folder`)
        .explanation,
    ).toBe("Sonvex keeps its index, favourites and settings in its data folder, but it is a file, not a folder.");
    expect(startupFaultCopy("sidecar_start_failed", "Sonvex Ornit", exited).advice).toBe(
      "Restart Sonvex. If it still will not start, reinstall Sonvex Ornit.",
    );
  });
});

describe("a search engine that refused to start and said why", () => {
  const exited = "sidecar exited before reporting its port after 79 ms (ExitStatus(unix_wait_status(512)))";
  const folder = "/home/u/.local/share/sonvex";
  const newer =
    `the settings file at ${folder}/config.json was written by a newer version (schema version 2; this version ` +
    "reads up to 1). It lists the libraries and their settings, so it is left untouched: update the application, " +
    "or move the file away to start with new settings";
  const full = `data folder unusable: ${folder}: the disk holding it is full, so its index cannot be opened; free some space on it`;

  it.each([
    [
      "a settings file of a newer version",
      { detail: `${exited}: the settings file at path#0123456789abcdef was written by a newer version`, reason: newer },
      {
        summary: "Sonvex's search engine did not start",
        explanation: `It stopped before it was ready and said why: T${newer.slice(1)}.`,
        advice: "Mend what it names, then restart Sonvex. Reinstalling does not change it.",
      },
    ],
    [
      "a full disk, with a detail redaction dropped whole",
      { detail: "<unredacted-text-omitted>", reason: full, dataFolder: folder },
      {
        summary: "The disk holding Sonvex's data folder is full",
        explanation:
          `Sonvex keeps its index, favourites and settings in the folder ${folder}, but the disk holding it is full, ` +
          "so its search engine cannot start.",
        advice: "Free some space on that disk, then restart Sonvex. Reinstalling does not change this.",
      },
    ],
    [
      "a full disk in the system's words",
      { detail: "<unredacted-text-omitted>", reason: `data folder unusable: ${folder}: cannot take its lock file (No space left on device)`, dataFolder: folder },
      {
        summary: "The disk holding Sonvex's data folder is full",
        explanation:
          `Sonvex keeps its index, favourites and settings in the folder ${folder}, but the disk holding it is full, ` +
          "so its search engine cannot start.",
        advice: "Free some space on that disk, then restart Sonvex. Reinstalling does not change this.",
      },
    ],
    [
      "a folder whose name holds a colon",
      { detail: "<unredacted-text-omitted>", reason: "data folder unusable: /home/u/a: b: it is a file, not a folder", dataFolder: "/home/u/a: b" },
      {
        summary: "Sonvex cannot use its data folder",
        explanation: "Sonvex keeps its index, favourites and settings in the folder /home/u/a: b, but it is a file, not a folder.",
      },
    ],
  ])("%s", (_name, fault: { detail: string; reason: string; dataFolder?: string }, expected) => {
    const copy = startupFaultCopy("sidecar_start_failed", "Sonvex Ornit", fault.detail, fault.dataFolder, fault.reason);
    expect(copy).toMatchObject(expected);
    expect(copy.advice).not.toMatch(/reinstall /i);
    expect(`${copy.summary} ${copy.explanation} ${copy.advice}`).not.toMatch(/unredacted|ExitStatus|path#/);
  });

  it("a reason of another kind of fault is not taken for the search engine's", () => {
    expect(startupFaultCopy("resources_missing", "Sonvex Ornit", "", "", "words").summary).toBe(
      "Sonvex cannot find its own program files",
    );
  });

  it.each([
    ["a detail with the engine's reason", { detail: `${exited}: the settings file at path#01 ...`, reason: newer }, newer],
    ["a detail without a reason", { detail: exited }, exited],
    ["a detail redaction dropped whole, with the engine's reason", { detail: "<unredacted-text-omitted>", reason: full }, full],
    ["a detail redaction dropped in part, and no reason", { detail: `${exited}: <unredacted-text-omitted>` }, ""],
    ["a detail redaction dropped, and no reason", { detail: "<unredacted-text-omitted>" }, ""],
    ["no detail", { detail: "" }, ""],
  ])("detail line: %s", (_name, fault, line) => {
    expect(startupFaultDetailLine({ kind: "sidecar_start_failed", ...fault })).toBe(line);
  });
});
