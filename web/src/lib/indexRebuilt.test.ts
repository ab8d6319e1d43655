import { untoldRebuild } from "./indexRebuilt";

describe("the index rebuild to tell", () => {
  const rebuilt = { id: 1700000000123, line: "Index rebuilt: ... carried over from it: 2 favourites" };
  it.each([
    ["none named", null, null, null],
    ["a new one", rebuilt, null, rebuilt],
    ["the one told", rebuilt, "1700000000123", null],
    ["another than the one told", rebuilt, "1700000000122", rebuilt],
    ["one without a line", { id: 5, line: "" }, null, null],
  ])("%s", (_name, named, told, shown) => {
    expect(untoldRebuild(named, told)).toEqual(shown);
  });
});
