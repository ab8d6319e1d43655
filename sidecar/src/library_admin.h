// Changes to the set of libraries and their index records: setting the list,
// removing one, flags, moving one to a new folder, refreshing fingerprints,
// rebuilding the keyword table. Each refusal carries the status it is answered with.
#pragma once
#include "library_service.h"
#include "service_error.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sidecar {

// The configured library a request names: the path is normalised, then looked
// up. `bad_path` words the refusal of a path that cannot be normalised; by
// default the normaliser's own detail is given.
std::expected<LibraryRoot, ServiceError> configured_library(const ServiceConfig& cfg, const std::string& path,
                                                            const char* bad_path = nullptr);

// The library roots a favourite folder, an exclusion or a collection's folder is kept under: the
// configured library `given` names, as it is set up. Adding one needs that library. A removal also
// acts on the root as written, which rows kept by an earlier version, or left by a library since
// removed, may hold. The first is the one to answer with.
std::expected<std::vector<std::string>, ServiceError> library_roots_named(const ServiceConfig& cfg,
                                                                          const std::string& given, bool adding);

// 409 "ingest_running: <sentence>" while indexing or another background job runs; with
// `after_check`, the start-up check alone does not count (a repair is queued behind it).
std::expected<void, ServiceError> require_idle(const LibraryService& lib, bool after_check = false);

// Applies a config change and saves it. The change's own refusal keeps its
// status; a config that cannot be saved is answered with `save_failure_status`.
using ConfigChange = std::function<std::expected<void, ServiceError>(ServiceConfig&)>;
std::expected<ServiceConfig, ServiceError> change_config(LibraryService& lib, const ConfigChange& change,
                                                         int save_failure_status);

// The roots a setup request's `paths` lists: absolute folders; repeats collapse. A root `current`
// does not hold yet must be an existing folder, and is refused when it is another listed library's
// folder or lies inside or around it, however either is reached; a configured one stays whether its
// folder is there or not, and overlaps that stand already refuse nothing. An entry set aside at
// start for the library holding its folder stays as it stands, listed or not.
std::expected<std::vector<LibraryRoot>, ServiceError> requested_roots(const nlohmann::json& body,
                                                                      const ServiceConfig& current);
// Makes `wanted` the complete list: states of kept roots carry over, dropped
// roots leave the index, indexing starts.
std::expected<ServiceConfig, ServiceError> replace_libraries(LibraryService& lib, std::vector<LibraryRoot> wanted);

struct RemovedLibrary {
  ServiceConfig config;
  int64_t removed_files = 0;
};
// Saves the configuration without the library, then deletes its files from the index (its
// favourites and collections stay); the removal is recorded before either step, and files that
// cannot leave the index put the configuration back. An entry set aside at start for the library
// that holds its folder is removed the same way; the library's own entries listed again go with it.
std::expected<RemovedLibrary, ServiceError> remove_library(LibraryService& lib, const std::string& path);

// At start: finishes the library changes a stop cut short between their steps (see
// pending_library_changes.h). A recorded move whose settings still name the old folder is
// finished (undone when the settings cannot be saved); a recorded removal of a library the
// settings no longer hold deletes its files. Nothing else leaves the index: a library merely
// missing from the settings keeps its files, as do configured ones, offline, disabled or ignored.
// Answers what it did, as the status log tells it.
std::vector<std::string> finish_library_changes(LibraryService& lib);

// At start, once the changes a stop cut short are finished: the settings file's library paths
// (written by hand, perhaps) are read as a request's are, normalised and, where nothing is there by
// one, with the white space around it let go when that names one folder. A path under which the
// index holds files stays as written: its library's folder is away. The files the index holds under
// a path so read move with it, and the settings are saved. Of libraries that stand on one folder
// (library_overlaps.h: the same one listed twice, kept from an earlier version, written by hand),
// one is in use and the others are set aside, kept in the file as written; their files are left out
// of search. Answers what it did.
std::vector<std::string> read_configured_paths(LibraryService& lib);

// Sets `enabled` or `ignored` of a configured root; answers its normalised path.
std::expected<std::string, ServiceError> set_library_flag(LibraryService& lib, const std::string& path,
                                                          bool LibraryRoot::*member, bool value);

// Refreshes stored size and mtime of a library's files in place; answers how many changed.
std::expected<int64_t, ServiceError> refresh_fingerprints(LibraryService& lib, const std::string& path);

struct Remapped {
  std::string new_root;
  int64_t checked = 0, changed = 0;  // fingerprints compared at the new place, and how many differ
};
// Moves a library to another folder, ids, favourites and collections along: the move is recorded,
// the configuration saved, then the rows move (pending_library_changes.h); all of it is done, or
// nothing. Refused (409) when fewer than half the checked files are there, unless forced, and when
// the folder is another library's or lies inside or around one. Once moved, the files of the folder
// that the index lacks are indexed in the background.
std::expected<Remapped, ServiceError> remap_library(LibraryService& lib, const std::string& old_root,
                                                    const std::string& new_root, bool force);

// Rebuilds the keyword table from the files table; answers the file count.
std::expected<int64_t, ServiceError> update_keyword_index(LibraryService& lib);

// Folders ("A/", "A/B/") holding indexed files of a library, sorted.
std::expected<std::vector<std::string>, std::string> library_folders(IndexStore& store, const std::string& root);

}  // namespace sidecar
