import { serviceErrorCode, serviceErrorText } from "./serviceErrors";

describe("the service's refusals", () => {
  it.each([
    ["library_overlaps: /a and /a/b overlap - a library cannot lie inside another.", "library_overlaps", "/a and /a/b overlap - a library cannot lie inside another."],
    ["ingest_running: Indexing is running - try again later.", "ingest_running", "Indexing is running - try again later."],
    ["invalid_request: library paths must be absolute", "invalid_request", "Library paths must be absolute"],
    ["collection_not_found", "collection_not_found", "collection_not_found"],
    ["The folder /b doesn't look like a: only 1 of 9 checked files are there.", "", "The folder /b doesn't look like a: only 1 of 9 checked files are there."],
    ["database is locked", "", "database is locked"],
    [null, "", ""],
  ])("%j has the code %j and reads %j", (text, code, shown) => {
    expect(serviceErrorCode(text)).toBe(code);
    expect(serviceErrorText(text)).toBe(shown);
  });
});
