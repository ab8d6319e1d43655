#include "index_salvage.h"

#include <filesystem>
#include <set>

namespace sidecar {

const std::vector<UserTable>& user_tables() {
  static const std::vector<UserTable> tables = {
      {"fav_files", {"file_path"}},
      {"fav_folders", {"library_root", "folder_path", "display_name"}},
      {"fav_exclusions", {"library_root", "relative_path"}},
      {"collections", {"id", "name", "parent_id"}},
      {"collection_files", {"collection_id", "file_path"}},
      {"collection_folders", {"collection_id", "library_root", "folder_path"}},
      {"collection_excluded", {"collection_id", "library_root", "relative_path"}},
  };
  return tables;
}

namespace {

SqlValue column_value(const SqlRow& row, int c) {
  if (row.is_null(c)) return nullptr;
  // Every user column is text but collections' ids.
  return row.text(c);
}

std::string column_list(const UserTable& t) {
  std::string out;
  for (const char* c : t.columns) out += (out.empty() ? "" : ", ") + std::string(c);
  return out;
}

bool is_collection_table(const std::string& name) { return name.rfind("collection_", 0) == 0; }

}  // namespace

SalvagedUserData salvage_user_data(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Reading a file in WAL mode makes its companions; those this reading made go again.
  std::vector<std::string> made;
  for (const char* companion : {"-wal", "-shm"})
    if (!fs::exists(path + companion, ec)) made.push_back(path + companion);
  SalvagedUserData out;
  auto db = Db::open_damaged(path);
  for (const auto& t : user_tables()) {
    SalvagedRows& rows = out.tables[t.name];
    if (!db) continue;
    const std::string select = "SELECT rowid, " + column_list(t) + " FROM " + t.name + " ORDER BY rowid";
    // A scan stops at the first damaged page; the one from the other end reads up to it.
    for (const char* order : {" ASC", " DESC"}) {
      (*db)->query(select + order, {}, [&](const SqlRow& row) {
        std::vector<SqlValue> values;
        for (size_t c = 0; c < t.columns.size(); ++c) {
          values.push_back(column_value(row, int(c) + 1));
          // Every column but a collection's parent is NOT NULL: a null is read from a page cut
          // short or overwritten, and the row is no row of ours.
          if (std::holds_alternative<std::nullptr_t>(values.back()) && std::string(t.columns[c]) != "parent_id") return;
        }
        rows.emplace(row.i64(0), std::move(values));
      });
    }
  }
  db = std::unexpected(std::string());
  for (const auto& f : made)
    if (fs::exists(f, ec) && (f.ends_with("-shm") || fs::file_size(f, ec) == 0)) fs::remove(f, ec);
  return out;
}

SalvagedUserData consistent_user_data(SalvagedUserData data) {
  // collections: id, name, parent_id (text as read, or null)
  SalvagedRows& collections = data.tables["collections"];
  std::erase_if(collections, [](const auto& r) { return !std::get_if<std::string>(&r.second[0]); });
  std::map<std::string, std::pair<int64_t, std::string>> by_id;  // id text -> rowid, parent id text
  for (const auto& [rowid, row] : collections) {
    const auto* id = std::get_if<std::string>(&row[0]);
    const auto* parent = std::get_if<std::string>(&row[2]);
    if (id) by_id[*id] = {rowid, parent ? *parent : ""};
  }
  // Parents first: a collection is placed once its parent is. One whose parent was lost goes to
  // the top level; when none can be placed (a cycle), the first waiting one goes to the top.
  std::vector<int64_t> order;
  std::set<std::string> placed;
  auto place = [&](const std::string& id, bool at_top) {
    if (at_top) collections[by_id[id].first][2] = nullptr;
    placed.insert(id);
    order.push_back(by_id[id].first);
  };
  std::vector<std::string> waiting;
  for (const auto& [id, entry] : by_id) waiting.push_back(id);
  while (!waiting.empty()) {
    std::vector<std::string> still;
    for (const auto& id : waiting) {
      const std::string& parent = by_id[id].second;
      if (parent.empty() || placed.count(parent)) place(id, false);
      else if (!by_id.count(parent)) place(id, true);
      else still.push_back(id);
    }
    if (still.size() == waiting.size()) {
      place(still.front(), true);
      still.erase(still.begin());
    }
    waiting = std::move(still);
  }
  // Rowids renumbered in placing order, so the map's order is the order they are put back.
  SalvagedRows ordered;
  for (size_t i = 0; i < order.size(); ++i) ordered[int64_t(i)] = collections[order[i]];
  collections = std::move(ordered);

  for (auto& [name, rows] : data.tables) {
    if (!is_collection_table(name)) continue;
    std::erase_if(rows, [&](const auto& r) {
      const auto* id = std::get_if<std::string>(&r.second[0]);
      return !id || !placed.count(*id);
    });
  }
  return data;
}

std::expected<CarriedOver, std::string> restore_user_data(Db& db, const SalvagedUserData& salvaged) {
  const SalvagedUserData data = consistent_user_data(salvaged);
  CarriedOver c;
  auto r = db.transaction([&]() -> std::expected<void, std::string> {
    for (const auto& t : user_tables()) {
      auto rows = data.tables.find(t.name);
      if (rows == data.tables.end()) continue;
      std::string marks;
      for (size_t i = 0; i < t.columns.size(); ++i) marks += i ? ",?" : "?";
      const std::string sql =
          "INSERT OR IGNORE INTO " + std::string(t.name) + "(" + column_list(t) + ") VALUES(" + marks + ")";
      int64_t put = 0;
      for (const auto& [rowid, row] : rows->second) {
        auto n = db.run(sql, row);
        if (!n) return std::unexpected(n.error());
        put += *n;
      }
      const std::string name = t.name;
      if (name == "fav_files") c.favourites += put;
      else if (name == "fav_folders") c.favourite_folders += put;
      else if (name == "fav_exclusions" || name == "collection_excluded") c.exclusions += put;
      else if (name == "collections") c.collections += put;
      else c.collection_items += put;
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return c;
}

std::string carried_over_text(const CarriedOver& c) {
  if (!c.any()) return "none of its favourites and collections could be read; they start empty";
  auto count = [](int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  return "carried over from it: " + count(c.favourites, "favourite", "favourites") + ", " +
         count(c.favourite_folders, "favourite folder", "favourite folders") + ", " +
         count(c.collections, "collection", "collections") + " with " +
         count(c.collection_items, "item", "items") + ", " + count(c.exclusions, "exclusion", "exclusions");
}

}  // namespace sidecar
