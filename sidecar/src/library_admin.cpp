#include "library_admin.h"

#include "library_names.h"
#include "library_overlaps.h"
#include "library_paths.h"
#include "pending_library_changes.h"
#include "sqlite_db.h"
#include "wire/test_switches.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

namespace sidecar {
namespace {

using nlohmann::json;

// Refusals that the library screens show as they come: the code that callers match on, then a
// sentence for the user.
ServiceError no_folder_at(const std::string& path) {
  return {404, "library_not_found: There is no folder at " + path + "."};
}

ServiceError not_a_library(const std::string& path) {
  return {404, "library_not_found: " + path + " is not one of your libraries."};
}

// The entry set aside at start for the library that holds its folder, read as `path`.
const UnreadLibrary* held_entry(const ServiceConfig& cfg, const std::string& path) {
  for (const auto& u : cfg.unread_libraries)
    if (!u.held_by.empty() && u.library && u.library->path == path) return &u;
  return nullptr;
}

// The entry set aside that a path names, as written or as it reads.
const UnreadLibrary* unread_entry(const ServiceConfig& cfg, const std::string& path) {
  for (const auto& u : cfg.unread_libraries)
    if (!u.path.empty() && (u.path == path || normalize_root_path(u.path).value_or(u.path) == path)) return &u;
  return nullptr;
}

// A library the settings file lists in a form this version cannot read, or that stands on the
// folder of a library in use, is not in use; calling it none of the user's would mislead.
ServiceError not_configured(const ServiceConfig& cfg, const std::string& path) {
  if (cfg.unread.contains(kUnreadLibraryRoots))
    return {409, "library_unreadable: " + path + " cannot be changed: library_roots in config.json cannot be read, "
                 "so no library is in use until it is corrected."};
  if (const auto* held = held_entry(cfg, path))
    return {409, "library_overlaps: " + path + " is not in use: " + held->why + "."};
  if (const UnreadLibrary* u = unread_entry(cfg, path))
    return {409, "library_unreadable: " + path + " is not in use: its entry in config.json cannot be read (" +
                 u->why + ")."};
  return not_a_library(path);
}

ServiceError overlapping(const std::string& a, const std::string& b) {
  return {409, "library_overlaps: " + a + " and " + b + " overlap - a library cannot lie inside another."};
}

ServiceError same_folder(const std::string& a, const std::string& b) {
  return {409, "library_overlaps: " + a + " and " + b + " are the same folder - a folder belongs to one library."};
}

// A refusal of a path that also names what is there by it without its white space.
ServiceError naming_near(ServiceError e, const std::vector<std::string>& near) {
  e.code += near_paths_text(near);
  return e;
}

// A folder to become a library: 404 when there is none, 400 when the system cannot look.
std::expected<void, ServiceError> existing_folder(const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  const bool absent = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
  if (ec && !absent) return std::unexpected(invalid_request(path + " cannot be read: " + ec.message()));
  if (!std::filesystem::is_directory(st)) return std::unexpected(no_folder_at(path));
  return {};
}

// The refusal of `b` beside `a` when they are one folder or one lies inside the other, however each
// is reached (library_overlaps.h): a folder belongs to one library.
std::optional<ServiceError> overlap_refusal(const LibraryFolder& a, const LibraryFolder& b) {
  switch (overlap_of(a, b)) {
    case Overlap::None: return std::nullopt;
    case Overlap::Same: return same_folder(a.path, b.path);
    case Overlap::Inside:
    case Overlap::Around: break;
  }
  return overlapping(a.path, b.path);
}

// A library change that the index could not take, in words the user can act on; what the index
// said goes to the status log. Damage is told by its own word, which the page knows.
ServiceError not_recorded(LibraryService& lib, const std::string& change, const std::string& error) {
  if (is_damage_error(error)) return storage_failure(error);
  lib.log_line("ERROR " + change + ": " + error);
  const auto why = unwritable_reason(error, lib.data_dir());
  return {500, "library_unchanged: " + change + " was not made: " + why.value_or("the index could not record it") +
                   ". Nothing was changed; try again" +
                   (why ? " once that is put right." : ", and repair the index if it fails again.")};
}

// A change whose index step failed after its settings were saved, and whose settings could not be
// put back (`code`): the record left in the index has the next start finish it.
ServiceError finished_at_next_start(LibraryService& lib, const std::string& change, const std::string& error,
                                    const std::string& code) {
  lib.log_line("ERROR " + change + ": " + error + "; the settings cannot be put back (" + code +
               "), so it is finished at the next start");
  return {500, "library_unchanged: " + change + " is finished only at the next start: the index could not take it "
               "now, and the settings could not be put back as they were (" + code + ")."};
}

// Test runs only: the process is killed between the two steps of a library change ("remove":
// settings saved, files not yet out of the index; "remap": rows moved, settings not yet saved).
void killed_here_in_tests(const std::string& step) {
  static const std::optional<std::string> at = test_switches::test_switch("SONVEX_DEV_SIDECAR_KILL_BETWEEN_STEPS");
  if (at == step) ::kill(::getpid(), SIGKILL);
}

bool configured_root(const ServiceConfig& cfg, const std::string& root) {
  return std::any_of(cfg.library_roots.begin(), cfg.library_roots.end(), [&](const LibraryRoot& r) { return r.path == root; });
}

bool anything_at(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The library path a request names, read as library_names.h tells: something there by it is a
// folder or a configured library.
std::expected<LibraryPathReading, std::string> named_root(const ServiceConfig& cfg, const std::string& given) {
  return read_library_path(given, [&](const std::string& path) { return configured_root(cfg, path) || anything_at(path); });
}

// Saves the configuration `change` makes, the removal of `roots` recorded first; then their files
// leave the index, all in one transaction. All of it is done, or nothing: files that cannot leave
// the index put the configuration back as it was. Only when that cannot be saved either does the
// removal stay recorded, for the next start to finish.
struct RootsRemoved {
  ServiceConfig config;
  int64_t removed = 0;
};
std::expected<RootsRemoved, ServiceError> remove_roots(LibraryService& lib, const std::vector<std::string>& roots,
                                                       const std::string& change_words, const ConfigChange& change) {
  auto& db = lib.store().db();
  auto forget = [&] {
    for (const auto& root : roots) clear_removal(db, root);
  };
  if (auto r = record_removals(db, roots); !r) return std::unexpected(not_recorded(lib, change_words, r.error()));
  std::optional<ServiceConfig> before;
  auto saved = change_config(
      lib,
      [&](ServiceConfig& c) {
        before = c;
        return change(c);
      },
      500);
  if (!saved) {
    forget();
    return std::unexpected(saved.error());
  }
  killed_here_in_tests("remove");
  auto removed = lib.store().delete_roots(roots);
  if (!removed) {
    auto restored = change_config(
        lib,
        [&](ServiceConfig& c) -> std::expected<void, ServiceError> {
          c.library_roots = before->library_roots;
          c.unread_libraries = before->unread_libraries;
          return {};
        },
        500);
    if (!restored)
      return std::unexpected(finished_at_next_start(lib, change_words, removed.error(), restored.error().code));
    forget();
    return std::unexpected(not_recorded(lib, change_words, removed.error()));
  }
  forget();
  return RootsRemoved{*saved, *removed};
}

// Takes the libraries at `roots` out of the configuration: those in use, and entries set aside at
// start for the library that holds their folder (the same library listed again goes with it).
void take_out_libraries(ServiceConfig& c, const std::vector<std::string>& roots) {
  auto at_root = [&](const std::string& path) { return std::ranges::find(roots, path) != roots.end(); };
  std::erase_if(c.library_roots, [&](const LibraryRoot& r) { return at_root(r.path); });
  std::erase_if(c.unread_libraries,
                [&](const UnreadLibrary& u) { return !u.held_by.empty() && u.library && at_root(u.library->path); });
}

// What a step at start did goes to the status log and, through `told`, to standard error.
auto told_in_log(LibraryService& lib, std::vector<std::string>& told) {
  return [&lib, &told](const std::string& line) {
    lib.log_line(line);
    told.push_back(line);
  };
}

// The configuration's library `from` at `to`, as a move leaves it.
void point_library_at(ServiceConfig& c, const std::string& from, const std::string& to, const std::string& as_given) {
  for (auto& r : c.library_roots)
    if (r.path == from) {
      r.path = to;
      r.source_path = as_given;
      r.name = std::filesystem::path(to).filename().string();
      r.folder_device.reset();  // the next scan notes the new folder's
    }
}

// Why a library entry is set aside at start for the one that holds its folder, as the status log,
// the library panel and a refusal of a change to it tell it.
std::string held_why(const LibraryRoot& aside, const LibraryRoot& holder, Overlap overlap) {
  const std::string choose = " It is kept in " + std::string(kSettingsFileName) +
                             " as written and not used; remove one of the two, and the other is used from the next start";
  if (aside.path == holder.path)
    return "it lists the library " + holder.path + " again, which is in use from its first entry. This entry is kept in " +
           kSettingsFileName + " as written and not used";
  if (overlap == Overlap::Same)
    return "it is the same folder as the library " + holder.path + ", which is in use in its place." + choose;
  return "its folder lies inside the library " + holder.path + ", which is in use and indexes its files." + choose;
}

// Of libraries listed in the settings file that stand on one folder, one is in use and the others
// are set aside, so one file is never two rows.
struct StandingOverlaps {
  std::vector<LibraryFolder> folders;
  std::vector<std::optional<size_t>> holders;  // of each library, the one in use in its place
  explicit StandingOverlaps(const std::vector<LibraryRoot>& read) {
    for (const auto& r : read) folders.push_back(look_at_library_folder(r.path));
    holders = holders_of(folders);
  }
  // Makes `read` the libraries in use but those held, which are set aside, each kept in the file as
  // `as_read` has it.
  void arrange(ServiceConfig& c, const std::vector<LibraryRoot>& as_read, const std::vector<LibraryRoot>& read) const {
    c.library_roots = read;
    // From the last, so that each index still names its library.
    for (size_t i = read.size(); i-- > 0;) {
      if (!holders[i]) continue;
      const LibraryRoot& holder = read[*holders[i]];
      UnreadLibrary aside;
      aside.entry = library_entry(as_read[i]);
      aside.path = as_read[i].path;
      aside.why = held_why(read[i], holder, overlap_of(folders[i], folders[*holders[i]]));
      aside.held_by = holder.path;
      aside.library = read[i];
      set_library_aside(c, i, std::move(aside));
    }
  }
};

}  // namespace

std::expected<LibraryRoot, ServiceError> configured_library(const ServiceConfig& cfg, const std::string& path,
                                                            const char* bad_path) {
  auto norm = named_root(cfg, path);
  // A path that cannot be a library's ("Sounds") may still name an entry of the settings set aside.
  if (!norm && unread_entry(cfg, path)) return std::unexpected(not_configured(cfg, path));
  if (!norm) return std::unexpected(invalid_request(bad_path ? std::string(bad_path) : norm.error()));
  auto it = std::find_if(cfg.library_roots.begin(), cfg.library_roots.end(), [&](auto& r) { return r.path == norm->path; });
  if (it == cfg.library_roots.end()) return std::unexpected(naming_near(not_configured(cfg, norm->path), norm->near));
  return *it;
}

std::expected<std::vector<std::string>, ServiceError> library_roots_named(const ServiceConfig& cfg,
                                                                          const std::string& given, bool adding) {
  auto root = configured_library(cfg, given);
  if (adding && !root) return std::unexpected(root.error());
  std::vector<std::string> roots;
  if (root) roots.push_back(root->path);
  if (!adding && (!root || root->path != given)) roots.push_back(given);
  return roots;
}

std::vector<std::string> read_configured_paths(LibraryService& lib) {
  std::vector<std::string> told;
  auto tell = told_in_log(lib, told);
  auto& db = lib.store().db();
  auto holds_files = [&](const std::string& root) {
    bool any = false;
    auto r = db.query("SELECT 1 FROM files WHERE library_root = ? LIMIT 1", {root}, [&](const SqlRow&) { any = true; });
    return !r || any;  // an index that cannot tell may hold them
  };
  const std::vector<LibraryRoot> as_read = lib.config().library_roots;
  std::vector<LibraryRoot> roots;
  std::vector<std::pair<std::string, std::string>> moves;  // files kept under a path as written, to the path read
  for (LibraryRoot r : as_read) {
    const std::string written = r.path;
    const auto as_written = normalize_root_path(written);
    auto read = read_library_path(written, [&](const std::string& path) {
      return anything_at(path) || (as_written && path == *as_written && (holds_files(written) || holds_files(path)));
    });
    // White space before a path is no part of it, whatever is there: the path is never read from the
    // folder the service started in.
    if (const size_t first = written.find_first_not_of(" \t\n\r\v\f");
        !read && !as_written && first != std::string::npos && written[first] == '/') {
      const std::string from_root = written.substr(first);
      read = LibraryPathReading{normalize_root_path(from_root).value_or(from_root), {}};
    }
    if (read && read->path != written) {
      tell("Settings: the library path " + shown_with_white_space(written) + " is read as " + read->path);
      if (r.name == std::filesystem::path(written).filename().string())
        r.name = std::filesystem::path(read->path).filename().string();
      if (holds_files(written)) moves.emplace_back(written, read->path);
      r.path = read->path;
    }
    roots.push_back(std::move(r));
  }
  // Only a path in use read otherwise than written changes the file: an entry set aside is written
  // back as it was read.
  StandingOverlaps overlaps(roots);
  bool read_anew = false;
  for (size_t i = 0; i < roots.size(); ++i) read_anew |= !overlaps.holders[i] && roots[i].path != as_read[i].path;
  bool moved_here = true;
  if (read_anew) {
    auto saved = lib.update_config([&](ServiceConfig& c) -> std::expected<void, std::string> {
      overlaps.arrange(c, as_read, roots);
      return {};
    });
    if (!saved) {
      tell("ERROR saving the settings: " + saved.error() + "; their library paths are taken as written");
      moved_here = false;
      const StandingOverlaps as_written(as_read);
      lib.change_config_in_memory([&](ServiceConfig& c) { as_written.arrange(c, as_read, as_read); });
    }
  } else {
    lib.change_config_in_memory([&](ServiceConfig& c) { overlaps.arrange(c, as_read, roots); });
  }
  for (const auto& u : lib.config().unread_libraries)
    if (!u.held_by.empty())
      tell(set_aside_note("library_roots entry " + std::to_string(u.position + 1) + " (" + u.path + "): " + u.why));
  if (moved_here)
    for (const auto& [from, to] : moves)
      if (auto moved = move_library_rows(db, from, to, false); !moved)
        tell("ERROR moving the indexed files of " + from + " to " + to + ": " + moved.error());
  return told;
}

std::expected<void, ServiceError> require_idle(const LibraryService& lib, bool after_check) {
  // The start-up check reads the index and ends by itself: a repair may wait its turn behind it.
  if (after_check && lib.check_alone_due()) return {};
  if (lib.running_job() == "repair") {
    return std::unexpected(
        ServiceError{409, "ingest_running: The index is being repaired - try again once it has finished."});
  }
  if (lib.busy()) {
    return std::unexpected(
        ServiceError{409, "ingest_running: Indexing is running - try again once it has finished or been stopped."});
  }
  return {};
}

std::expected<ServiceConfig, ServiceError> change_config(LibraryService& lib, const ConfigChange& change,
                                                         int save_failure_status) {
  std::optional<ServiceError> refused;
  auto saved = lib.update_config([&](ServiceConfig& c) -> std::expected<void, std::string> {
    if (auto r = change(c); !r) {
      refused = r.error();
      return std::unexpected(r.error().code);
    }
    return {};
  });
  if (saved) return *saved;
  if (refused) return std::unexpected(*refused);
  return std::unexpected(ServiceError{save_failure_status, saved.error()});
}

std::expected<std::vector<LibraryRoot>, ServiceError> requested_roots(const json& body, const ServiceConfig& current) {
  const char* not_a_list = "paths must be a list of folder paths";
  if (!body.contains("paths") || !body["paths"].is_array()) return std::unexpected(invalid_request(not_a_list));
  std::vector<LibraryRoot> wanted;
  struct Listed {
    LibraryFolder folder;
    bool added;
  };
  std::vector<Listed> listed;
  for (const auto& p : body["paths"]) {
    if (!p.is_string()) return std::unexpected(invalid_request(not_a_list));
    auto read = named_root(current, p.get<std::string>());
    if (!read) return std::unexpected(invalid_request(read.error()));
    const std::string& norm = read->path;
    // A library already configured keeps its place while its disk is unplugged; only a
    // folder being added must be there now.
    const bool added = !configured_root(current, norm);
    // An entry set aside at start for the library that holds its folder stays as it stands.
    if (added && held_entry(current, norm)) continue;
    if (added) {
      if (auto found = existing_folder(norm); !found) return std::unexpected(naming_near(found.error(), read->near));
      if (auto fit = check_library_root(norm); !fit) return std::unexpected(invalid_request(fit.error()));
    }
    if (std::any_of(wanted.begin(), wanted.end(), [&](const LibraryRoot& w) { return w.path == norm; })) continue;
    // Only a library being added is refused for standing on another's folder: an overlap that
    // stands already (kept from an earlier version, written by hand) blocks nothing else.
    Listed folder{look_at_library_folder(norm), added};
    for (const auto& w : listed)
      if (w.added || folder.added)
        if (auto refused = overlap_refusal(w.folder, folder.folder)) return std::unexpected(*refused);
    listed.push_back(std::move(folder));
    LibraryRoot r;
    r.path = norm;
    r.source_path = p.get<std::string>();
    r.name = std::filesystem::path(norm).filename().string();
    wanted.push_back(r);
  }
  return wanted;
}

std::expected<ServiceConfig, ServiceError> replace_libraries(LibraryService& lib, std::vector<LibraryRoot> wanted) {
  auto old = lib.config();
  std::vector<std::string> dropped;
  for (const auto& r : old.library_roots) {
    bool kept = false;
    for (auto& w : wanted)
      if (w.path == r.path) {
        kept = true;
        w.enabled = r.enabled;
        w.ignored = r.ignored;
        w.folder_device = r.folder_device;
        w.other_keys = r.other_keys;
        w.path_as_read = r.path_as_read;
        if (w.source_path == w.path) w.source_path = r.source_path;
      }
    if (!kept) dropped.push_back(r.path);
  }
  if (!dropped.empty() && lib.busy()) {
    lib.request_stop();
    lib.wait_idle();
  }
  auto done = remove_roots(lib, dropped, "The new list of libraries", [&](ServiceConfig& c) -> std::expected<void, ServiceError> {
    take_out_libraries(c, dropped);
    c.library_roots = wanted;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  // A library set up again is no longer being removed, whatever a failed removal left recorded.
  for (const auto& w : wanted) clear_removal(lib.store().db(), w.path);
  lib.start_rescan({});
  return done->config;
}

std::expected<RemovedLibrary, ServiceError> remove_library(LibraryService& lib, const std::string& path) {
  const auto cfg = lib.config();
  auto root = configured_library(cfg, path);
  std::string norm;
  if (root) {
    norm = root->path;
  } else {
    // An entry set aside for the library that holds its folder may go on its own.
    auto read = named_root(cfg, path);
    if (!read || !held_entry(cfg, read->path)) return std::unexpected(root.error());
    norm = read->path;
  }
  bool was_busy = lib.busy();
  if (was_busy) {
    lib.request_stop();
    lib.wait_idle();
  }
  auto done = remove_roots(lib, {norm}, "The removal of " + norm, [&](ServiceConfig& c) -> std::expected<void, ServiceError> {
    take_out_libraries(c, {norm});
    return {};
  });
  if (!done) return std::unexpected(done.error());
  if (was_busy) lib.start_rescan({});
  return RemovedLibrary{done->config, done->removed};
}

std::vector<std::string> finish_library_changes(LibraryService& lib) {
  std::vector<std::string> told;
  auto tell = told_in_log(lib, told);
  auto& db = lib.store().db();
  auto move = recorded_move(db);
  if (!move) tell("ERROR reading the index: " + move.error());
  if (move && *move && (*move)->rows_follow) {
    // The settings were saved before the rows move: they say whether the move was made.
    const std::string &from = (*move)->from, &to = (*move)->to;
    const auto cfg = lib.config();
    if (configured_root(cfg, to) && !configured_root(cfg, from)) {
      if (auto moved = move_library_rows(db, from, to, false); moved)
        tell("Move of " + from + " to " + to + " finished");
      else
        tell("ERROR finishing the move of " + from + " to " + to + ": " + moved.error() + "; it is tried again at the next start");
    } else {
      tell("Move of " + from + " to " + to + " not made: it stopped before the settings named " + to);
      clear_move(db);
    }
  } else if (move && *move) {
    // A move the last version recorded with its rows moved, before the settings were saved.
    const std::string &from = (*move)->from, &to = (*move)->to;
    const auto cfg = lib.config();
    if (configured_root(cfg, from) && !configured_root(cfg, to)) {
      auto saved = lib.update_config([&](ServiceConfig& c) -> std::expected<void, std::string> {
        point_library_at(c, from, to, to);
        return {};
      });
      if (saved) {
        tell("Move of " + from + " to " + to + " finished");
      } else if (auto undone = undo_library_move(db, **move); undone) {
        tell("Move of " + from + " to " + to + " undone: the settings cannot be saved (" + saved.error() + ")");
      } else {
        tell("ERROR undoing the move of " + from + " to " + to + ": " + undone.error());
      }
    }
    clear_move(db);
  }
  auto recorded = recorded_removals(db);
  if (!recorded) {
    tell("ERROR reading the index: " + recorded.error());
    return told;
  }
  const auto cfg = lib.config();
  for (const auto& root : *recorded) {
    // Set up again since, or never saved as removed: nothing to finish.
    if (!configured_root(cfg, root)) {
      auto removed = lib.store().delete_root(root);
      if (!removed) {
        tell("ERROR finishing the removal of " + root + ": " + removed.error());
        continue;
      }
      tell("Removal of " + root + " finished: " + std::to_string(*removed) + " files left the index");
    }
    clear_removal(db, root);
  }
  return told;
}

std::expected<std::string, ServiceError> set_library_flag(LibraryService& lib, const std::string& path,
                                                          bool LibraryRoot::*member, bool value) {
  auto read = named_root(lib.config(), path);
  if (!read && unread_entry(lib.config(), path)) return std::unexpected(not_configured(lib.config(), path));
  if (!read) return std::unexpected(invalid_request(read.error()));
  const std::string& norm = read->path;
  // The root is looked up under the config lock, so a concurrent change cannot slip between.
  // A config that cannot be saved is refused with 400, like the settings.
  auto saved = change_config(
      lib,
      [&](ServiceConfig& c) -> std::expected<void, ServiceError> {
        for (auto& r : c.library_roots)
          if (r.path == norm) {
            r.*member = value;
            return {};
          }
        return std::unexpected(naming_near(not_configured(c, norm), read->near));
      },
      400);
  if (!saved) return std::unexpected(saved.error());
  return norm;
}

std::expected<int64_t, ServiceError> refresh_fingerprints(LibraryService& lib, const std::string& path) {
  auto root = configured_library(lib.config(), path);
  if (!root) return std::unexpected(root.error());
  if (auto idle = require_idle(lib); !idle) return std::unexpected(idle.error());
  // Refreshing fingerprints in place: the files are the same, only their
  // timestamps moved, so nothing is analysed again.
  auto fps = lib.store().fingerprints_under(root->path);
  if (!fps) return std::unexpected(storage_failure(fps.error()));
  int64_t refreshed = 0;
  for (const auto& [p, fp] : *fps) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) continue;
    int64_t m = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (m == fp.mtime_ns && st.st_size == fp.size) continue;
    // A fingerprint the index cannot take is no refreshed one: the request fails rather than count it out.
    if (auto r = lib.store().update_fingerprint(fp.id, st.st_size, m, int64_t(st.st_dev), int64_t(st.st_ino)); !r)
      return std::unexpected(storage_failure(r.error()));
    ++refreshed;
  }
  return refreshed;
}

std::expected<Remapped, ServiceError> remap_library(LibraryService& lib, const std::string& old_root,
                                                    const std::string& new_root, bool force) {
  const char* not_absolute = "library paths must be absolute";
  auto cfg = lib.config();
  auto to = named_root(cfg, new_root);
  if (!to) return std::unexpected(invalid_request(to.error()));
  auto from = configured_library(cfg, old_root, not_absolute);
  if (!from) return std::unexpected(from.error());
  if (auto found = existing_folder(to->path); !found) return std::unexpected(naming_near(found.error(), to->near));
  if (auto fit = check_library_root(to->path); !fit) return std::unexpected(invalid_request(fit.error()));
  const LibraryFolder target = look_at_library_folder(to->path);
  for (const auto& r : cfg.library_roots)
    if (r.path != from->path)
      if (auto refused = overlap_refusal(look_at_library_folder(r.path), target)) return std::unexpected(*refused);
  if (auto idle = require_idle(lib); !idle) return std::unexpected(idle.error());
  const std::string F = from->path, T = to->path;
  auto fps = lib.store().fingerprints_under(F);
  if (!fps) return std::unexpected(storage_failure(fps.error()));
  int64_t checked = 0, found = 0, changed = 0;
  for (const auto& [p, fp] : *fps) {
    if (checked >= 500) break;
    ++checked;
    struct stat st;
    std::string moved = T + p.substr(F.size());
    if (::stat(moved.c_str(), &st) != 0) continue;
    ++found;
    int64_t m = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (m != fp.mtime_ns || st.st_size != fp.size) ++changed;
  }
  if (checked > 0 && found * 2 < checked && !force)
    return std::unexpected(ServiceError{409, "The folder " + T + " doesn't look like " + from->name + ": only " +
                                                 std::to_string(found) + " of " + std::to_string(checked) +
                                                 " checked files are there."});
  // The move is recorded, the settings name the new folder, then the rows move: a stop between the
  // steps is finished at the next start, and a step that fails undoes the one before it, exactly.
  const std::string words = "The move of " + F + " to " + T;
  auto& db = lib.store().db();
  if (auto recorded = record_move(db, {F, T, true}); !recorded)
    return std::unexpected(not_recorded(lib, words, recorded.error()));
  auto saved = change_config(
      lib,
      [&](ServiceConfig& c) -> std::expected<void, ServiceError> {
        point_library_at(c, F, T, new_root);
        return {};
      },
      500);
  if (!saved) {
    clear_move(db);
    return std::unexpected(saved.error());
  }
  killed_here_in_tests("remap");
  if (auto moved = move_library_rows(db, F, T, false); !moved) {
    // The settings name the old folder again, as the rows do.
    auto back = change_config(
        lib,
        [&](ServiceConfig& c) -> std::expected<void, ServiceError> {
          for (auto& r : c.library_roots)
            if (r.path == T) r = *from;
          return {};
        },
        500);
    if (!back) return std::unexpected(finished_at_next_start(lib, words, moved.error(), back.error().code));
    clear_move(db);
    return std::unexpected(not_recorded(lib, words, moved.error()));
  }
  // What the folder holds beyond the rows that moved (all of it, for a library whose rows a
  // repair could not keep while it was offline) is indexed now.
  lib.start_rescan({.roots = {T}, .only_unindexed = true});
  return Remapped{T, checked, changed};
}

std::expected<int64_t, ServiceError> update_keyword_index(LibraryService& lib) {
  if (auto idle = require_idle(lib); !idle) return std::unexpected(idle.error());
  auto n = lib.store().rebuild_keyword_table();
  if (!n) {
    lib.record_keyword_end("failed", "The keyword index update stopped: " + n.error());
    return std::unexpected(storage_failure(n.error()));
  }
  lib.record_keyword_end("done", "Keyword index updated (" + std::to_string(*n) + " files)");
  return *n;
}

std::expected<std::vector<std::string>, std::string> library_folders(IndexStore& store, const std::string& root) {
  std::set<std::string> folders;
  auto r = store.db().query("SELECT relative_path FROM files WHERE library_root = ?", {root}, [&](const SqlRow& row) {
    std::string rel = row.text(0);
    for (size_t p = rel.find('/'); p != std::string::npos; p = rel.find('/', p + 1)) folders.insert(rel.substr(0, p + 1));
  });
  if (!r) return std::unexpected(r.error());
  return std::vector<std::string>(folders.begin(), folders.end());
}

}  // namespace sidecar
