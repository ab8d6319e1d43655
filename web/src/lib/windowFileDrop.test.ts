import { describe, expect, it } from "vitest";
import { droppedFilePaths, dropPointInPage, exampleDropPath, insideLibrary, routeWindowDrop } from "./windowFileDrop";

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

describe("routeWindowDrop", () => {
  const collections = [
    { id: 7, rect: { left: 0, top: 100, right: 200, bottom: 124 } },
    { id: 8, rect: { left: 0, top: 124, right: 200, bottom: 148 } },
  ];
  it.each([
    ["an audio file on a collection row goes to the collection", ["/desk/a.wav"], { x: 50, y: 110 }, { kind: "collection", id: 7 }],
    ["rows touching at an edge: the first in document order", ["/desk/a.wav"], { x: 50, y: 124 }, { kind: "collection", id: 7 }],
    ["a text file on a collection row still goes there (and adds nothing)", ["/desk/a.txt"], { x: 50, y: 130 }, { kind: "collection", id: 8 }],
    ["an audio file on the search field searches by it", ["/desk/a.txt", "/desk/b.flac"], { x: 200, y: 60 }, { kind: "search", path: "/desk/b.flac" }],
    ["anything else does nothing", ["/desk/a.wav"], { x: 600, y: 600 }, null],
  ])("%s", (_name, paths, position, expected) => {
    expect(routeWindowDrop({ paths, position }, collections, zone, 1)).toEqual(expected);
  });

  it("collection rows are hit in page units", () => {
    expect(routeWindowDrop({ paths: ["/a.wav"], position: { x: 100, y: 220 } }, collections, zone, 2)).toEqual({
      kind: "collection",
      id: 7,
    });
  });
});

describe("droppedFilePaths", () => {
  it.each([
    ["a uri list", "file:///lib/a.wav\r\n# comment\nfile:///lib/b%20c.wav\n", "", ["/lib/a.wav", "/lib/b c.wav"]],
    ["a host name is skipped", "file://localhost/lib/a.wav", "", ["/lib/a.wav"]],
    ["other schemes name no file", "https://example.com/a.wav", "", []],
    [
      "markup only: the file links in it",
      "",
      '<a href="x">file:///lib/a%26b.wav</a> and <a>file:///lib/a&amp;c.wav</a>',
      ["/lib/a&b.wav", "/lib/a&c.wav"],
    ],
    ["a broken escape is dropped", "file:///lib/%E0%A4%A.wav\nfile:///lib/ok.wav", "", ["/lib/ok.wav"]],
  ])("%s", (_name, list, html, expected) => {
    expect(droppedFilePaths(list, html)).toEqual(expected);
  });
});

describe("insideLibrary", () => {
  it.each([
    ["a file in a library folder", "/lib/sfx/doors/a.wav", true],
    ["a file in the other library", "/media/drive/x.flac", true],
    ["a folder whose name only begins like a library's", "/lib/sfx2/a.wav", false],
    ["a file elsewhere", "/home/me/Downloads/a.wav", false],
  ])("%s: %s", (_name, path, inside) => {
    expect(insideLibrary(path, ["/lib/sfx", "/media/drive/"])).toBe(inside);
  });
});
