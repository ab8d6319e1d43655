import { describe, expect, it } from "vitest";
import {
  browseReply,
  collectionCreated,
  decodeEnvelope,
  deviceSettings,
  favorites,
  libraryRemap,
  librarySetup,
  libraryStatus,
  SidecarReplyError,
  type Decoder,
} from "./sidecarReplies";

// The shapes the search service answers with, as it builds them. This status
// is also what a service from before the unreadable-file count sends.
const status = {
  is_ingesting: true,
  file_count: 833,
  library_roots: ["/media/sfx"],
  offline_roots: [],
  ignored_roots: [],
  disabled_roots: [],
  model_ready: false,
  progress: {
    stage: "analyze",
    stage_label: "Analyzing",
    stage_filename: null,
    current: 64,
    total: 833,
    eta_seconds: 12.5,
    files_indexed: 64,
    files_skipped: 0,
    files_failed: 0,
    rate: 40,
  },
  log: ["Scanning /media/sfx"],
  keyword_index: { layout: "keyed", dead: false, ignored: false, updating: false },
  index_integrity: {
    status: "ok",
    recoverable: 0,
    reembed: 0,
    deferred_disabled: 0,
    repair_error: null,
    attempts: 0,
    sig_missing: 0,
    pending_swap_unresolved: false,
  },
};

const good: [string, Decoder<unknown>, unknown][] = [
  ["a status while indexing", libraryStatus, status],
  ["a status without progress", libraryStatus, { ...status, progress: null, is_ingesting: false }],
  [
    "a status with files that could not be read",
    libraryStatus,
    { ...status, unreadable: { count: 2, files: [{ path: "/media/sfx/a.wav", reason: "not a RIFF/WAVE file" }] } },
  ],
  ["a status after a rebuilt index", libraryStatus, { ...status, index_rebuilt: { id: 1700000000123, line: "Index rebuilt: ..." } }],
  [
    "a status with the rebuild's message for the user",
    libraryStatus,
    { ...status, index_rebuilt: { id: 1700000000123, line: "Index rebuilt: ...", message: "Part of the search index ..." } },
  ],
  ["a status whose files could not be counted", libraryStatus, { ...status, file_count: null }],
  ["an empty browse", browseReply, { files: [], total: 0 }],
  ["the library setup", librarySetup, { paths: ["/media/sfx"], source_paths: { "/media/sfx": "/media/sfx" } }],
  ["a removal", librarySetup, { paths: [], removed_files: 12 }],
  ["a remap", libraryRemap, { new_root: "/mnt/sfx", fingerprint_drift: { checked: 3, changed: 0 } }],
  ["a new collection", collectionCreated, { collection: { id: 4, name: "Hits", parent_id: null } }],
  ["the device settings", deviceSettings, { gpu_name: null, active_device: "cpu", available_devices: ["cpu"], available_memory_gb: 7.5, batch_size: 16, resource_usage: 0.5 }],
  [
    "the favourites",
    favorites,
    {
      paths: ["/media/sfx/a.wav"],
      folders: [{ library_root: "/media/sfx", folder_path: "Doors", display_name: null }],
      exclusions: [{ library_root: "/media/sfx", relative_path: "Doors/x.wav" }],
      collections: [{ id: 1, name: "Hits", parent_id: null, files: [], folders: [{ library_root: "/media/sfx" }], excluded: [] }],
    },
  ],
];

const bad: [string, Decoder<unknown>, unknown, string][] = [
  ["a status whose count is text", libraryStatus, { ...status, file_count: "833" }, "data.file_count is a string, not a number"],
  ["offline roots that are not a list", libraryStatus, { ...status, offline_roots: "/media/sfx" }, "data.offline_roots is a string, not a list"],
  ["a progress total that is not a number", libraryStatus, { ...status, progress: { ...status.progress, total: null } }, "data.progress.total is null, not a number"],
  ["an integrity record without its status", libraryStatus, { ...status, index_integrity: { recoverable: 2 } }, "data.index_integrity.status is missing"],
  ["an unreadable file without its reason", libraryStatus, { ...status, unreadable: { count: 1, files: [{ path: "/a.wav" }] } }, "data.unreadable.files[0].reason is missing"],
  ["a rebuilt index without its line", libraryStatus, { ...status, index_rebuilt: { id: 3 } }, "data.index_rebuilt.line is missing"],
  [
    "a rebuild's message that is not text",
    libraryStatus,
    { ...status, index_rebuilt: { id: 3, line: "Index rebuilt: ...", message: 7 } },
    "data.index_rebuilt.message is a number, not a text",
  ],
  ["unreadable files without their count", libraryStatus, { ...status, unreadable: { files: [] } }, "data.unreadable.count is missing"],
  ["a browse without its total", browseReply, { files: [] }, "data.total is missing"],
  ["setup paths that are not texts", librarySetup, { paths: [null] }, "data.paths[0] is null, not a text"],
  ["a collection without its id", collectionCreated, { collection: {} }, "data.collection.id is missing"],
  ["devices that are not a list", deviceSettings, { active_device: "cpu", available_devices: "cpu" }, "data.available_devices is a string, not a list"],
  ["a favourite folder without its library", favorites, { folders: [{ folder_path: "x" }] }, "data.folders[0].library_root is missing"],
];

describe("replies of the search service", () => {
  it.each(good)("reads %s", (_what, decode, data) => {
    expect(decodeEnvelope({ success: true, data }, decode, "/x")).toEqual({ success: true, data });
  });

  it.each(bad)("refuses %s", (_what, decode, data, problem) => {
    const read = () => decodeEnvelope({ success: true, data }, decode, "/x");
    expect(read).toThrow(SidecarReplyError);
    expect(read).toThrow(`(/x: ${problem})`);
  });

  it("keeps members the page does not read", () => {
    const env = decodeEnvelope({ success: true, data: { ...status, extra: { any: 1 } } }, libraryStatus, "/x");
    expect(env.data).toMatchObject({ extra: { any: 1 } });
  });
});
