import { describe, expect, it } from "vitest";
import { dropPointInPage, exampleDropPath } from "./windowFileDrop";

const zone = { left: 100, top: 50, right: 500, bottom: 90 };

describe("exampleDropPath", () => {
  it.each([
    ["inside the zone, first audio file wins", ["/l/readme.txt", "/l/a.WAV", "/l/b.flac"], { x: 200, y: 60 }, 1, "/l/a.WAV"],
    ["edges count as inside", ["/l/a.wav"], { x: 500, y: 90 }, 1, "/l/a.wav"],
    ["outside the zone", ["/l/a.wav"], { x: 501, y: 60 }, 1, null],
    ["no audio file among the paths", ["/l/notes.txt", "/l/wav"], { x: 200, y: 60 }, 1, null],
    ["physical pixels over the ratio", ["/l/a.wav"], { x: 1000, y: 120 }, 2, "/l/a.wav"],
    ["same point outside at ratio 1", ["/l/a.wav"], { x: 1000, y: 120 }, 1, null],
  ])("%s", (_name, paths, position, ratio, expected) => {
    expect(exampleDropPath({ paths, position }, zone, ratio)).toBe(expected);
  });

  it("drops nowhere while there is no zone", () => {
    expect(exampleDropPath({ paths: ["/l/a.wav"], position: { x: 200, y: 60 } }, null, 1)).toBeNull();
  });
});

describe("dropPointInPage", () => {
  it.each([
    [2, { x: 50, y: 20 }],
    [0, { x: 100, y: 40 }],
    [Number.NaN, { x: 100, y: 40 }],
    [-1, { x: 100, y: 40 }],
  ])("ratio %s", (ratio, expected) => {
    expect(dropPointInPage({ x: 100, y: 40 }, ratio)).toEqual(expected);
  });
});
