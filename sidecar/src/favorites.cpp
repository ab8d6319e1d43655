/*
 * Keeps starred files, favourite folders, exclusions and a tree of named collections in database
 * tables, and gives them back as one JSON document. Small helpers read rows and turn database
 * errors into storage failures, apart from refusals such as a missing collection or a taken name.
 * The functions that change collections do their checks and writes inside in_transaction, so a
 * check still holds when the write it guards is made. Names are cleaned before they are compared
 * or stored, and folder paths are normalised the same way on adding and removing, so that both
 * meet the same row.
 */
#include "favorites.h"

#include "display_names.h"
#include "file_ids.h"
#include "file_query.h"
#include "library_paths.h"

#include <cctype>
#include <functional>
#include <optional>

namespace sidecar {
namespace {

using nlohmann::json;
using Result = std::expected<void, ServiceError>;

// Measures the cleaned name, so one made of nothing but spaces or control characters is refused as
// empty, and characters that cleaning takes out do not count towards the limit.
std::expected<std::string, ServiceError> valid_name(const std::string& raw) {
  std::string name = clean_display_name(raw);
  if (name.empty() || utf8_length(name) > kCollectionNameMax)
    return std::unexpected(ServiceError{400, "collection_name_invalid"});
  return name;
}

// A read that cannot be done (a damaged index) fails the request: it never reads as "none".
Result read_rows(Db& db, const std::string& sql, const std::vector<SqlValue>& params,
                 const std::function<void(const SqlRow&)>& each) {
  if (auto r = db.query(sql, params, each); !r) return std::unexpected(storage_failure(r.error()));
  return {};
}

// Expects a count query: an error stays an error, and just a successful count of 0 means false.
std::expected<bool, ServiceError> any_row(Db& db, const std::string& sql, const std::vector<SqlValue>& params) {
  auto n = db.scalar(sql, params);
  if (!n) return std::unexpected(storage_failure(n.error()));
  return *n > 0;
}

std::expected<bool, ServiceError> exists(Db& db, int64_t id) {
  return any_row(db, "SELECT count(*) FROM collections WHERE id = ?", {id});
}

// The collection's parent when it exists: nullopt for a top-level one.
using ParentOf = std::optional<std::optional<int64_t>>;
// Tells three outcomes apart: an error, no such collection (outer optional empty), and a
// collection whose inner optional holds its parent or, at the top level, nothing.
std::expected<ParentOf, ServiceError> parent_of(Db& db, int64_t id) {
  ParentOf found;
  auto r = read_rows(db, "SELECT parent_id FROM collections WHERE id = ?", {id}, [&](const SqlRow& row) {
    // The conditional yields an optional<int64_t>, so a NULL parent still fills the outer
    // optional, with an empty inner one. That is what marks a top-level collection as found.
    found = row.is_null(0) ? std::nullopt : std::optional<int64_t>(row.i64(0));
  });
  if (!r) return std::unexpected(r.error());
  return found;
}

// Walks up through the parents, counting the collection itself: a top-level one has depth 1, its
// child 2. An id that does not exist also gives 1, so the caller checks for existence first.
std::expected<int, ServiceError> depth_of(Db& db, int64_t id) {
  int depth = 0;
  std::optional<int64_t> cur = id;
  // The bound ends the walk if the parent links ever form a ring; the result is then 65.
  while (cur && depth <= 64) {
    ++depth;
    auto parent = parent_of(db, *cur);
    if (!parent) return std::unexpected(parent.error());
    cur = parent->value_or(std::nullopt);
  }
  return depth;
}

// Looks for the name, whatever its case as lower() folds it, among the children of one parent. The
// two ids are left out of the search: a collection that is being renamed or moved, and one about
// to be deleted.
std::expected<bool, ServiceError> sibling_name_taken(Db& db, std::optional<int64_t> parent, const std::string& name,
                                                     int64_t except, int64_t except2 = 0) {
  std::vector<SqlValue> p = {name, except, except2};
  std::string sql = "SELECT count(*) FROM collections WHERE lower(name) = lower(?) AND id <> ? AND id <> ? AND ";
  // In SQL, parent_id = NULL is true for no row, so top-level collections need IS NULL and one
  // parameter fewer.
  if (parent) { sql += "parent_id = ?"; p.push_back(*parent); }
  else sql += "parent_id IS NULL";
  return any_row(db, sql, p);
}

// Runs `body` in one transaction. A refusal inside keeps its own status; a
// failing BEGIN or COMMIT is a storage failure.
Result in_transaction(Db& db, const std::function<Result()>& body) {
  // The transaction's own error is a plain string, so the full refusal, with its status, is put
  // aside here while its code is passed on as that string.
  std::optional<ServiceError> refused;
  auto r = db.transaction([&]() -> std::expected<void, std::string> {
    if (auto b = body(); !b) {
      refused = b.error();
      return std::unexpected(b.error().code);
    }
    return {};
  });
  if (r) return {};
  // With no refusal put aside, the body did not fail, so the error is the transaction's own.
  return std::unexpected(refused ? *refused : storage_failure(r.error()));
}

}  // namespace

std::expected<json, ServiceError> favorites_json(Db& db) {
  // Made as arrays at once, so that an empty table gives [] and not null.
  json paths = json::array(), folders = json::array(), exclusions = json::array(), collections = json::array();
  if (auto r = read_rows(db, "SELECT file_path FROM fav_files ORDER BY file_path", {},
                         [&](const SqlRow& row) { paths.push_back(row.text(0)); });
      !r)
    return std::unexpected(r.error());
  if (auto r = read_rows(
          db, "SELECT library_root, folder_path, display_name FROM fav_folders ORDER BY library_root, folder_path", {},
          [&](const SqlRow& row) {
            // An empty display name is how a cleared one is stored, and is given as null.
            folders.push_back({{"library_root", row.text(0)}, {"folder_path", row.text(1)},
                               {"display_name", row.text(2).empty() ? json(nullptr) : json(row.text(2))}});
          });
      !r)
    return std::unexpected(r.error());
  if (auto r = read_rows(db, "SELECT library_root, relative_path FROM fav_exclusions ORDER BY library_root, relative_path",
                         {}, [&](const SqlRow& row) {
                           exclusions.push_back({{"library_root", row.text(0)}, {"relative_path", row.text(1)}});
                         });
      !r)
    return std::unexpected(r.error());
  // The collections are gathered first, so the queries for their contents do not run inside the
  // callback of this one.
  std::vector<std::pair<int64_t, json>> list;
  if (auto r = read_rows(db, "SELECT id, name, parent_id FROM collections ORDER BY id", {}, [&](const SqlRow& row) {
        list.push_back({row.i64(0), {{"id", row.i64(0)}, {"name", row.text(1)},
                                     {"parent_id", row.is_null(2) ? json(nullptr) : json(row.i64(2))},
                                     {"files", json::array()}, {"folders", json::array()}, {"excluded", json::array()}}});
      });
      !r)
    return std::unexpected(r.error());
  for (auto& [id, c] : list) {
    if (auto r = read_rows(db, "SELECT file_path FROM collection_files WHERE collection_id = ? ORDER BY file_path", {id},
                           [&](const SqlRow& row) { c["files"].push_back(row.text(0)); });
        !r)
      return std::unexpected(r.error());
    if (auto r = read_rows(db,
                           "SELECT library_root, folder_path FROM collection_folders WHERE collection_id = ? ORDER BY 1, 2",
                           {id}, [&](const SqlRow& row) {
                             c["folders"].push_back({{"library_root", row.text(0)}, {"folder_path", row.text(1)}});
                           });
        !r)
      return std::unexpected(r.error());
    if (auto r = read_rows(
            db, "SELECT library_root, relative_path FROM collection_excluded WHERE collection_id = ? ORDER BY 1, 2",
            {id}, [&](const SqlRow& row) {
              c["excluded"].push_back({{"library_root", row.text(0)}, {"relative_path", row.text(1)}});
            });
        !r)
      return std::unexpected(r.error());
    collections.push_back(c);
  }
  return json{{"paths", paths}, {"folders", folders}, {"exclusions", exclusions}, {"collections", collections}};
}

// Starring twice or unstarring what is not starred succeeds and changes nothing: the insert
// ignores a duplicate, and a delete of no rows is no error.
Result set_favorite_file(Db& db, const std::string& path, bool on) {
  if (path.empty()) return std::unexpected(invalid_request("file_path is required"));
  // Only indexed files can be starred; unstarring takes any path, so stale entries can go.
  if (on) {
    auto known = any_row(db, "SELECT count(*) FROM files WHERE file_path = ?", {path});
    if (!known) return std::unexpected(known.error());
    if (!*known) return std::unexpected(ServiceError{404, "unknown_file: " + path});
  }
  auto r = on ? db.run("INSERT OR IGNORE INTO fav_files(file_path) VALUES(?)", {path})
              : db.run("DELETE FROM fav_files WHERE file_path = ?", {path});
  if (!r) return std::unexpected(storage_failure(r.error()));
  return {};
}

Result set_favorite_folder(Db& db, const std::string& root, const std::string& folder, bool on) {
  if (root.empty()) return std::unexpected(invalid_request("library_root is required"));
  // Checked just when adding, so an entry stored earlier can still be removed whatever its path
  // looks like.
  if (on && leaves_library(folder)) return std::unexpected(invalid_request("folder_path leads out of its library"));
  std::string f = normalize_folder_path(folder);
  // One transaction for the two deletes below: otherwise a failure between them could leave the
  // folder filed in collections though it is no longer a favourite.
  return in_transaction(db, [&]() -> Result {
    if (on) {
      auto r = db.run("INSERT OR IGNORE INTO fav_folders(library_root, folder_path) VALUES(?, ?)", {root, f});
      if (!r) return std::unexpected(storage_failure(r.error()));
    } else {
      auto r = db.run("DELETE FROM fav_folders WHERE library_root = ? AND folder_path = ?", {root, f});
      if (!r) return std::unexpected(storage_failure(r.error()));
      // A folder that stops being a favourite leaves every collection too.
      auto c = db.run("DELETE FROM collection_folders WHERE library_root = ? AND folder_path = ?", {root, f});
      if (!c) return std::unexpected(storage_failure(c.error()));
    }
    return {};
  });
}

// Unlike a collection's name, this one may be empty: storing "" clears the display name, and
// favorites_json then gives null.
Result rename_favorite_folder(Db& db, const std::string& root, const std::string& folder, const std::string& name) {
  std::string f = normalize_folder_path(folder);
  std::string n = clean_display_name(name);
  if (utf8_length(n) > kCollectionNameMax) return std::unexpected(invalid_request("display_name is too long"));
  auto r = db.run("UPDATE fav_folders SET display_name = ? WHERE library_root = ? AND folder_path = ?", {n, root, f});
  if (!r) return std::unexpected(storage_failure(r.error()));
  // No updated row means that the folder is not a favourite; renaming does not add it.
  if (*r == 0) return std::unexpected(ServiceError{404, "favorite_folder_not_found"});
  return {};
}

Result set_favorite_exclusion(Db& db, const std::string& root, const std::string& rel_in, bool on) {
  if (root.empty() || rel_in.empty())
    return std::unexpected(invalid_request("library_root and relative_path are required"));
  if (on && leaves_library(rel_in)) return std::unexpected(invalid_request("relative_path leads out of its library"));
  // Backslashes become slashes for both adding and removing, so Kits\Snare.wav and Kits/Snare.wav
  // name the same exclusion.
  std::string rel = rel_in;
  for (auto& c : rel)
    if (c == '\\') c = '/';
  auto r = on ? db.run("INSERT OR IGNORE INTO fav_exclusions(library_root, relative_path) VALUES(?, ?)", {root, rel})
              : db.run("DELETE FROM fav_exclusions WHERE library_root = ? AND relative_path = ?", {root, rel});
  if (!r) return std::unexpected(storage_failure(r.error()));
  return {};
}

// Checks in turn that the parent exists, that the depth is allowed and that the name is free, then
// takes an id and inserts. The name is returned as cleaned, which may differ from what was sent.
std::expected<NewCollection, ServiceError> create_collection(Db& db, const std::string& raw,
                                                             std::optional<int64_t> parent) {
  auto name = valid_name(raw);
  if (!name) return std::unexpected(name.error());
  // Set inside the transaction but declared outside it, as the result is built after the commit.
  int64_t id = 0;
  auto r = in_transaction(db, [&]() -> Result {
    if (parent) {
      auto found = exists(db, *parent);
      if (!found) return std::unexpected(found.error());
      if (!*found) return std::unexpected(ServiceError{404, "collection_not_found: parent " + std::to_string(*parent)});
      auto depth = depth_of(db, *parent);
      if (!depth) return std::unexpected(depth.error());
      // The new collection is one level below its parent: with a limit of 3, a parent at depth 3
      // would give 4 and is refused.
      if (*depth + 1 > kCollectionDepthMax) return std::unexpected(ServiceError{400, "collection_too_deep"});
    }
    // There is no row of its own to leave out yet, hence the 0.
    auto taken = sibling_name_taken(db, parent, *name, 0);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::unexpected(ServiceError{409, "collection_name_taken: " + *name});
    // An id no collection had, in this index or an earlier one: a late request naming a deleted
    // collection must not reach this one.
    auto next = read_next_id(db, kNextCollectionIdKey, "collections");
    if (!next) return std::unexpected(storage_failure(next.error()));
    id = *next;
    // A top-level collection stores NULL as its parent, which is what parent_of and
    // sibling_name_taken test for.
    auto ins = db.run("INSERT INTO collections(id, name, parent_id) VALUES(?, ?, ?)",
                      {id, *name, parent ? SqlValue(*parent) : SqlValue(nullptr)});
    if (!ins) return std::unexpected(storage_failure(ins.error()));
    // Advanced in the same transaction as the insert, so the row and the counter are committed
    // together. After id 7 the next one is 8, even if 7 is deleted later.
    if (auto kept = keep_next_id(db, kNextCollectionIdKey, id + 1); !kept)
      return std::unexpected(storage_failure(kept.error()));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return NewCollection{id, *name};
}

Result rename_collection(Db& db, int64_t id, const std::string& raw) {
  auto name = valid_name(raw);
  if (!name) return std::unexpected(name.error());
  return in_transaction(db, [&]() -> Result {
    // Serves twice: it shows that the collection exists, and gives the parent whose children must
    // not have the new name.
    auto parent = parent_of(db, id);
    if (!parent) return std::unexpected(parent.error());
    if (!*parent) return std::unexpected(ServiceError{404, "collection_not_found"});
    // Its own id is left out, so changing just the case of a name, kicks to Kicks, is not refused
    // as taken.
    auto taken = sibling_name_taken(db, **parent, *name, id);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::unexpected(ServiceError{409, "collection_name_taken: " + *name});
    auto u = db.run("UPDATE collections SET name = ? WHERE id = ?", {*name, id});
    if (!u) return std::unexpected(storage_failure(u.error()));
    return {};
  });
}

// Deletes a collection, with the caller choosing what becomes of its children. An empty choice is
// accepted when there are none and refused with 409 when there are. The answer lists the children
// that had to take another name on moving up.
std::expected<json, ServiceError> delete_collection(Db& db, int64_t id, const std::string& children) {
  if (!children.empty() && children != "move_up" && children != "delete_subtree")
    return std::unexpected(invalid_request("children must be move_up or delete_subtree"));
  json renamed = json::array();
  auto r = in_transaction(db, [&]() -> Result {
    auto found = parent_of(db, id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(ServiceError{404, "collection_not_found"});
    // The children move to this parent; when it is empty they become top-level collections.
    const std::optional<int64_t> parent = **found;
    // Read in full before any child is moved, as the updates change the very rows the query
    // selects.
    std::vector<std::pair<int64_t, std::string>> kids;
    auto listed = read_rows(db, "SELECT id, name FROM collections WHERE parent_id = ? ORDER BY id", {id},
                            [&](const SqlRow& row) { kids.emplace_back(row.i64(0), row.text(1)); });
    if (!listed) return std::unexpected(listed.error());
    if (!kids.empty() && children.empty())
      return std::unexpected(ServiceError{409, "collection_has_children: choose move_up or delete_subtree"});
    // Must come before the delete, whose cascade would take the children that still have this
    // parent. Depth needs no check here, since each moved subtree ends up one level higher.
    if (children == "move_up") {
      // One child at a time: each update is seen by the next child's name check, so a new name
      // given here cannot be given again.
      for (const auto& [kid, name] : kids) {
        std::string target = name;
        // The collection being deleted no longer counts as a sibling.
        for (int n = 2;; ++n) {
          // The first round tries the child's own name. If Kicks is taken, the next rounds try
          // Kicks (2), then Kicks (3), until one is free.
          auto taken = sibling_name_taken(db, parent, target, kid, id);
          if (!taken) return std::unexpected(taken.error());
          if (!*taken) break;
          std::string suffix = " (" + std::to_string(n) + ")";
          // Starts again from the full name each round, so suffixes do not pile up. Bytes are then
          // dropped from the end until base and suffix fit; the count falls when a character's
          // first byte goes, so for UTF-8 names the cut falls between characters. With a limit of
          // 120, " (2)" leaves room for 116.
          std::string base = name;
          while (utf8_length(base) + suffix.size() > kCollectionNameMax) base.pop_back();
          target = base + suffix;
        }
        // Parent and name change in one statement, so the child does not stand under the new
        // parent with a name already taken there.
        auto u = db.run("UPDATE collections SET parent_id = ?, name = ? WHERE id = ?",
                        {parent ? SqlValue(*parent) : SqlValue(nullptr), target, kid});
        if (!u) return std::unexpected(storage_failure(u.error()));
        if (target != name) renamed.push_back({{"from", name}, {"to", target}});
      }
    }
    // delete_subtree: foreign keys cascade through every level.
    auto d = db.run("DELETE FROM collections WHERE id = ?", {id});
    if (!d) return std::unexpected(storage_failure(d.error()));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return json{{"renamed", renamed}};
}

namespace {

// The indexed file at `path`: its library and path inside it, or nothing when it is not indexed.
std::expected<std::optional<std::pair<std::string, std::string>>, ServiceError> indexed_place(Db& db,
                                                                                             const std::string& path) {
  std::optional<std::pair<std::string, std::string>> place;
  auto r = read_rows(db, "SELECT library_root, relative_path FROM files WHERE file_path = ?", {path},
                     [&](const SqlRow& row) { place.emplace(row.text(0), row.text(1)); });
  if (!r) return std::unexpected(r.error());
  return place;
}

// The collection `id` must be there.
Result collection_there(Db& db, int64_t id) {
  auto found = exists(db, id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(ServiceError{404, "collection_not_found"});
  return {};
}

}  // namespace

// Files sounds and folders in a collection as one change: a single unknown file or bad folder
// refuses the whole request, including the items before it.
Result add_collection_items(Db& db, int64_t id, const CollectionItems& items) {
  return in_transaction(db, [&]() -> Result {
    if (auto there = collection_there(db, id); !there) return there;
    for (const auto& f : items.files) {
      auto place = indexed_place(db, f);
      if (!place) return std::unexpected(place.error());
      // Just indexed files can be filed, as the exclusion below is keyed by library and relative
      // path, which come from the index.
      if (!*place) return std::unexpected(ServiceError{404, "unknown_file: " + f});
      const auto& [root, rel] = **place;
      if (auto r = db.run("INSERT OR IGNORE INTO collection_files(collection_id, file_path) VALUES(?, ?)", {id, f}); !r)
        return std::unexpected(storage_failure(r.error()));
      // Filing a sound again undoes an earlier removal from a filed folder.
      db.run("DELETE FROM collection_excluded WHERE collection_id = ? AND library_root = ? AND relative_path = ?",
             {id, root, rel});
    }
    for (const auto& [root, folder] : items.folders) {
      // Folders are not looked up in the index or among the favourites; they need a library and a
      // path that stays inside it.
      if (root.empty()) return std::unexpected(invalid_request("folders need a library_root"));
      if (leaves_library(folder)) return std::unexpected(invalid_request("folder_path leads out of its library"));
      auto r = db.run("INSERT OR IGNORE INTO collection_folders(collection_id, library_root, folder_path) VALUES(?, ?, ?)",
                      {id, root, normalize_folder_path(folder)});
      if (!r) return std::unexpected(storage_failure(r.error()));
    }
    return {};
  });
}

// Takes out the files first, then the folders, so a file is tested against the folders as they
// were before this request.
Result remove_collection_items(Db& db, int64_t id, const CollectionItems& items) {
  return in_transaction(db, [&]() -> Result {
    if (auto there = collection_there(db, id); !there) return there;
    for (const auto& f : items.files) {
      // Runs before the index lookup, so a file that is no longer indexed can still be taken out.
      if (auto r = db.run("DELETE FROM collection_files WHERE collection_id = ? AND file_path = ?", {id, f}); !r)
        return std::unexpected(storage_failure(r.error()));
      // A sound that is in the collection through a filed folder is excluded from it.
      auto place = indexed_place(db, f);
      if (!place) return std::unexpected(place.error());
      // Without a library and a relative path there is nothing to exclude by, and removing the
      // direct entry is enough.
      if (!*place || place->value().first.empty()) continue;
      const auto& [root, rel] = **place;
      // Compares the start of the relative path with the filed folder: for drums/ the first 6
      // characters of drums/kick.wav match. An empty folder_path covers the whole library. Unlike
      // LIKE, this takes % and _ in folder names literally.
      auto in_folder = any_row(
          db,
          "SELECT count(*) FROM collection_folders WHERE collection_id = ? AND library_root = ? AND (folder_path = '' OR "
          "substr(?, 1, length(folder_path)) = folder_path)",
          {id, root, rel});
      if (!in_folder) return std::unexpected(in_folder.error());
      // Deleting the direct entry would not be enough here, since the filed folder still brings
      // the sound in. A sound under no filed folder needs no exclusion.
      if (*in_folder)
        db.run("INSERT OR IGNORE INTO collection_excluded(collection_id, library_root, relative_path) VALUES(?, ?, ?)",
               {id, root, rel});
    }
    // Normalised as on adding, so the key matches the stored row. A folder that is not filed is
    // passed over without an error.
    for (const auto& [root, folder] : items.folders) {
      auto r = db.run("DELETE FROM collection_folders WHERE collection_id = ? AND library_root = ? AND folder_path = ?",
                      {id, root, normalize_folder_path(folder)});
      if (!r) return std::unexpected(storage_failure(r.error()));
    }
    return {};
  });
}

}  // namespace sidecar
