import { describe, expect, it } from "vitest";
import {
  checkAppSection,
  checkPreviewSection,
  classifyStored,
  collectSections,
  createGenerationCounter,
  lostSectionsText,
  recoverySummary,
  restoreNotice,
} from "./recoverySnapshot";

const MIN = 60_000;
const NOW = 1_700_000_000_000;

describe("collecting the sections", () => {
  it("a provider that throws once and then succeeds contributes its section", () => {
    let calls = 0;
    const { snap, payload } = collectSections(
      [
        [
          "search",
          () => {
            if (calls++ === 0) throw new Error("busy");
            return { query: "rain" };
          },
        ],
      ],
      NOW,
      "restart-sonvex.engine_gone",
    );
    expect(snap).toEqual({ ts: NOW, reason: "restart-sonvex.engine_gone", sections: { search: { query: "rain" } } });
    expect(JSON.parse(payload!)).toEqual(snap);
  });

  it("a provider that throws twice, or a value without a JSON form, loses only its section", () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    const { snap } = collectSections(
      [
        ["search", () => ({ query: "" })],
        [
          "app",
          () => {
            throw new Error("no rows");
          },
        ],
        ["preview", () => cyclic],
        ["extra", () => 10n],
        ["nothing", () => undefined],
      ],
      NOW,
      "r",
    );
    expect(snap.sections).toEqual({ search: { query: "" } });
    expect(snap.failedSections?.app).toBe("no rows");
    expect(snap.failedSections?.preview).toMatch(/^unserializable: /);
    expect(snap.failedSections?.extra).toMatch(/^unserializable: /);
    expect(snap.failedSections?.nothing).toBe("unserializable: the value has no JSON form");
  });

  it("no failed sections: no failedSections key", () => {
    expect(collectSections([], NOW, "r").snap).not.toHaveProperty("failedSections");
  });
});

describe("judging stored text", () => {
  const stored = (over: Record<string, unknown>) => JSON.stringify({ ts: NOW, reason: "r", sections: {}, ...over });
  it.each([
    ["nothing stored", null, "absent"],
    ["29 minutes old", stored({ ts: NOW - 29 * MIN }), "pending"],
    ["exactly 30 minutes old", stored({ ts: NOW - 30 * MIN }), "pending"],
    ["31 minutes old", stored({ ts: NOW - 31 * MIN }), "stale"],
    ["from the future", stored({ ts: NOW + 5 * MIN }), "pending"],
    ["not JSON", "{not json", "corrupt"],
    ["an empty text", "", "corrupt"],
    ["a list", "[]", "corrupt"],
    ["a text ts", stored({ ts: "yesterday" }), "corrupt"],
    ["sections that are a list", stored({ sections: [] }), "corrupt"],
    ["no sections", JSON.stringify({ ts: NOW }), "corrupt"],
    ["a number instead of text", 42, "corrupt"],
  ])("%s", (_name, text, state) => {
    const r = classifyStored(text, NOW);
    expect(r.state === "unusable" ? r.reason : r.state).toBe(state);
  });
});

describe("diagnostics summary", () => {
  it("describes each section", () => {
    const fields = recoverySummary({
      ts: NOW,
      reason: "restart-sonvex.engine_unresponsive",
      sections: {
        search: { viewMode: "text", query: "rain", lockStack: [{ label: "a", ids: [1] }], filters: { channels: [2] } },
        app: { selectedFile: { id: 7 }, auditionedIds: [1, 2, 3] },
        preview: { fileId: 7, region: null, volume: 0.5, seek: 1.25, loopRegion: false, loopFile: true },
      },
      failedSections: { x: "e", a: "f" },
    });
    expect(fields).toEqual({
      reason: "restart-sonvex.engine_unresponsive",
      snapshot_ts: NOW,
      failed_sections: "a,x",
      has_search: true,
      search_view: "text",
      search_query_len: 4,
      search_lock_layers: 1,
      search_filters: true,
      has_app: true,
      app_file_id: 7,
      app_auditioned_n: 3,
      has_preview: true,
      preview_file_id: 7,
      preview_region: false,
      preview_volume: 0.5,
      preview_seek: 1.25,
      preview_loop_region: false,
      preview_loop_file: true,
    });
  });

  it("an empty snapshot has nulls where nothing was there", () => {
    expect(recoverySummary({ ts: NOW, reason: "r", sections: {} })).toMatchObject({
      failed_sections: null,
      has_search: false,
      search_view: null,
      search_filters: false,
      has_app: false,
      app_file_id: null,
      has_preview: false,
      preview_region: null,
    });
  });
});

describe("telling what could not come back", () => {
  it.each([
    [[], "Your session was restored", true],
    [["search"], "Your session was restored, but your search could not be brought back", false],
    [["search", "app"], "Your session was restored, but your search and your selection could not be brought back", false],
    [
      ["search", "app", "preview"],
      "Your session was restored, but your search, your selection and your region and playback settings could not be brought back",
      false,
    ],
  ])("%j", (lost, message, ok) => {
    expect(restoreNotice(lost)).toEqual({ message, ok });
  });

  it("joins names for the prompts the same way", () => {
    expect(lostSectionsText(["preview"])).toBe("your region and playback settings");
  });
});

describe("recovery generations", () => {
  it("are strictly increasing even when the clock stands still or goes back", () => {
    let t = 5000;
    const next = createGenerationCounter(() => t);
    const a = next();
    const b = next();
    t = 4000;
    const c = next();
    t = 9000;
    const d = next();
    expect([a, b, c, d]).toEqual([5000, 5001, 5002, 9000]);
  });
});

describe("checking the app section", () => {
  const file = {
    id: 7,
    file_path: "/L/rain.wav",
    relative_path: "rain.wav",
    library_root: "/L",
    duration_seconds: 12,
    sample_rate: 48000,
    channels: 2,
    semantic_score: 0.4,
    matched_fields: ["name"],
  };
  it("a complete section comes back whole", () => {
    const c = checkAppSection({ selectedFile: file, auditionedIds: [1, 7], mode: "plenda", resultsScrollTop: 2400 });
    expect(c).toEqual({ ok: true, heardIds: [1, 7], mode: "plenda", scrollTop: 2400, scrollPending: 2400, file, fileMeant: true, dropped: [] });
  });

  it.each([
    ["a row without a path", { selectedFile: { ...file, file_path: 3 } }, { file: null, fileMeant: true }, ["selectedFile"]],
    ["a row with a negative duration", { selectedFile: { ...file, duration_seconds: -1 } }, { file: null }, ["selectedFile"]],
    ["a row without channels", { selectedFile: { ...file, channels: undefined } }, { file: null }, ["selectedFile"]],
    ["heard ids that are not whole numbers", { auditionedIds: [1, "2", 2.5, -3, 4] }, { heardIds: [1, 4] }, ["auditionedIds"]],
    ["an unknown mode", { mode: "pro" }, { mode: null }, ["mode"]],
    ["a negative scroll offset", { resultsScrollTop: -20 }, { scrollTop: null, scrollPending: -20 }, ["resultsScrollTop"]],
    ["no selection", { selectedFile: null }, { file: null, fileMeant: false }, []],
  ])("%s", (_name, section, expected, dropped) => {
    const c = checkAppSection(section);
    expect(c).toMatchObject({ ok: true, ...expected });
    expect(c.dropped).toEqual(dropped);
  });

  it("a section that is not an object is not applied", () => {
    expect(checkAppSection("app").ok).toBe(false);
  });
});

describe("checking the preview section", () => {
  const good = { fileId: 7, seek: 3.5, region: { start: 1, end: 4 }, loopRegion: true, loopFile: false, volume: 0.6 };
  it("a section inside the file comes back whole", () => {
    expect(checkPreviewSection(good, 12)).toEqual({ ok: true, section: good, dropped: [] });
  });

  it.each([
    ["a volume above 1", { volume: 3 }, { volume: NaN }, ["volume"], true],
    ["a seek past the end", { seek: 60 }, { seek: 0 }, ["seek"], true],
    ["a region past the end", { region: { start: 10, end: 20 } }, { region: null }, ["region"], true],
    ["a region of no length", { region: { start: 2, end: 2 } }, { region: null }, ["region"], true],
    ["a region before the start", { region: { start: -1, end: 2 } }, { region: null }, ["region"], true],
    ["loop flags that are not booleans", { loopRegion: "yes", loopFile: 1 }, { loopRegion: false, loopFile: false }, ["loopRegion", "loopFile"], true],
    ["a text seek", { seek: "3" }, { seek: 0 }, ["seek"], false],
    ["no region at all", { region: null }, { region: null }, [], true],
  ])("%s is dropped, the rest kept", (_name, change, expected, dropped, ok) => {
    const c = checkPreviewSection({ ...good, ...change }, 12);
    expect(c.ok).toBe(ok);
    expect(c.section).toMatchObject({ fileId: 7, ...expected });
    expect(c.dropped).toEqual(dropped);
  });

  it("without a file id there is no preview to apply", () => {
    expect(checkPreviewSection({ ...good, fileId: "7" }, 12)).toEqual({ ok: false, section: null, dropped: [] });
  });
});
