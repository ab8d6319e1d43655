import { readFileDrop } from "./hostEvents";

describe("readFileDrop", () => {
  const position = { x: 120.5, y: 48 };
  it.each([
    ["a drop", { type: "drop", paths: ["/a.wav", "/b c.wav"], position }, { paths: ["/a.wav", "/b c.wav"], position }],
    ["a drop of nothing", { type: "drop", paths: [], position }, { paths: [], position }],
    ["a hover", { type: "over", position }, null],
    ["a leave", { type: "leave" }, null],
    ["a drop without paths", { type: "drop", position }, null],
    ["a drop with an empty path", { type: "drop", paths: [""], position }, null],
    ["a drop with a non-text path", { type: "drop", paths: [7], position }, null],
    ["a drop without position", { type: "drop", paths: ["/a.wav"] }, null],
    ["a drop at a non-finite position", { type: "drop", paths: ["/a.wav"], position: { x: NaN, y: 0 } }, null],
    ["no payload", null, null],
  ])("reads %s", (_label, payload, expected) => {
    expect(readFileDrop(payload)).toEqual(expected);
  });
});
