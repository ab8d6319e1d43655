#include "pending_library_changes.h"

#include <nlohmann/json.hpp>

namespace sidecar {
namespace {

// One key per removal, so that concurrent removals never rewrite each other's record.
constexpr const char* kRemovalPrefix = "removal_pending:";
constexpr const char* kMoveKey = "move_pending";

std::expected<void, std::string> done(const std::expected<int64_t, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

std::expected<void, std::string> record_removals(Db& db, const std::vector<std::string>& roots) {
  return db.transaction([&]() -> std::expected<void, std::string> {
    for (const auto& root : roots)
      if (auto r = db.run("INSERT OR REPLACE INTO state(key, value) VALUES(?, '1')", {kRemovalPrefix + root}); !r)
        return std::unexpected(r.error());
    return {};
  });
}

std::expected<void, std::string> clear_removal(Db& db, const std::string& root) {
  return done(db.run("DELETE FROM state WHERE key = ?", {kRemovalPrefix + root}));
}

std::expected<std::vector<std::string>, std::string> recorded_removals(Db& db) {
  std::vector<std::string> roots;
  const std::string prefix = kRemovalPrefix;
  auto r = db.query("SELECT substr(key, ?) FROM state WHERE substr(key, 1, ?) = ? ORDER BY key",
                    {int64_t(prefix.size() + 1), int64_t(prefix.size()), prefix},
                    [&](const SqlRow& row) { roots.push_back(row.text(0)); });
  if (!r) return std::unexpected(r.error());
  return roots;
}

std::expected<void, std::string> record_move(Db& db, const PendingMove& move) {
  nlohmann::json j{{"from", move.from}, {"to", move.to}};
  if (move.rows_follow) j["rows_follow"] = true;
  return done(db.run("INSERT OR REPLACE INTO state(key, value) VALUES(?, ?)", {kMoveKey, j.dump()}));
}

std::expected<void, std::string> move_library_rows(Db& db, const std::string& from, const std::string& to, bool record) {
  return db.transaction([&]() -> std::expected<void, std::string> {
    // Parameters of each statement that names files by path: new root, cut position, prefix length,
    // old prefix.
    const std::vector<SqlValue> by_path = {to, int64_t(from.size() + 1), int64_t(from.size() + 1), from + "/"};
    // A file of no library at the path a moved file takes leaves the index first, with its keywords
    // and peaks: the file there is the moved one. The moved library's own rows are never taken.
    const std::string taken =
        "SELECT t.id FROM files t WHERE t.file_path IN (SELECT ? || substr(f.file_path, ?) FROM files f "
        "WHERE substr(f.file_path, 1, ?) = ?) AND substr(t.file_path, 1, ?) <> ?";
    std::vector<SqlValue> taken_params = by_path;
    taken_params.insert(taken_params.end(), {int64_t(from.size() + 1), from + "/"});
    for (const std::string& sql : {"DELETE FROM keywords WHERE rowid IN (" + taken + ")",
                                  "DELETE FROM peaks WHERE file_id IN (" + taken + ")",
                                  "DELETE FROM files WHERE id IN (" + taken + ")"})
      if (auto r = db.run(sql, taken_params); !r) return std::unexpected(r.error());
    // The mount a file was found on is its old place's: the next scan notes the new one. A star or
    // a collection's entry kept at the new place gives way to the moved one: one for one file.
    for (const char* sql : {
             "UPDATE files SET file_path = ? || substr(file_path, ?), mount = '' WHERE substr(file_path, 1, ?) = ?",
             "UPDATE OR REPLACE fav_files SET file_path = ? || substr(file_path, ?) WHERE substr(file_path, 1, ?) = ?",
             "UPDATE OR REPLACE collection_files SET file_path = ? || substr(file_path, ?) "
             "WHERE substr(file_path, 1, ?) = ?"})
      if (auto r = db.run(sql, by_path); !r) return std::unexpected(r.error());
    // Folders starred, excluded or filed under the library at the new place give way the same way.
    for (const char* table : {"files", "fav_folders", "fav_exclusions", "collection_folders", "collection_excluded"}) {
      const std::string sql = std::string("UPDATE OR REPLACE ") + table + " SET library_root = ? WHERE library_root = ?";
      if (auto r = db.run(sql, {to, from}); !r) return std::unexpected(r.error());
    }
    if (record) return record_move(db, {from, to});
    return done(db.run("DELETE FROM state WHERE key = ?", {kMoveKey}));
  });
}

std::expected<void, std::string> undo_library_move(Db& db, const PendingMove& move) {
  return move_library_rows(db, move.to, move.from, false);
}

std::expected<void, std::string> clear_move(Db& db) { return done(db.run("DELETE FROM state WHERE key = ?", {kMoveKey})); }

std::expected<std::optional<PendingMove>, std::string> recorded_move(Db& db) {
  std::optional<std::string> text;
  auto r = db.query("SELECT value FROM state WHERE key = ?", {kMoveKey}, [&](const SqlRow& row) { text = row.text(0); });
  if (!r) return std::unexpected(r.error());
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("from") || !j.contains("to") || !j["from"].is_string() || !j["to"].is_string())
    return std::unexpected("the record of a library move cannot be read: " + *text);
  const auto follow = j.find("rows_follow");
  return PendingMove{j["from"].get<std::string>(), j["to"].get<std::string>(),
                     follow != j.end() && follow->is_boolean() && follow->get<bool>()};
}

}  // namespace sidecar
