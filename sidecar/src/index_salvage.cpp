#include "index_salvage.h"

#include "file_ids.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <set>

namespace sidecar {

const std::vector<UserTable>& user_tables() {
  static const std::vector<UserTable> tables = {
      {"fav_files", {"file_path"}},
      // Its key's index holds no display name: a folder read from it alone is starred without one.
      {"fav_folders", {"library_root", "folder_path", "display_name"}, {{"display_name", ""}}},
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

std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

bool is_collection_table(const std::string& name) { return name.rfind("collection_", 0) == 0; }

// One b-tree a table's rows can be read from: the table itself, or an index of it. An index
// holds the rowid and its key's columns, so a read that selects nothing else never touches the
// table's own pages.
struct RowSource {
  std::string from;                      // "t NOT INDEXED" or "t INDEXED BY i"
  std::vector<std::string> order;        // the b-tree's own order: no sorting, rows come as read
  std::vector<std::string> descending;   // the same, from the other end
  std::set<std::string> columns;         // the user columns it holds
};

// The indexes of `table` through which whole rows (or rows but for columns with a fallback) can
// be read. Partial indexes and indexes on expressions hold no row they can be trusted with.
std::vector<RowSource> index_sources(Db& db, const UserTable& t) {
  std::vector<std::pair<std::string, bool>> indexes;  // name, partial
  db.query("SELECT name, partial FROM pragma_index_list(?)", {std::string(t.name)},
           [&](const SqlRow& r) { indexes.emplace_back(r.text(0), r.i64(1) != 0); });
  std::vector<RowSource> out;
  for (const auto& [name, partial] : indexes) {
    if (partial) continue;
    RowSource s{std::string(t.name) + " INDEXED BY " + quoted(name), {}, {}, {}};
    bool usable = true;
    db.query("SELECT cid, name, desc, coll FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno", {name},
             [&](const SqlRow& r) {
               if (r.i64(0) < 0 || r.is_null(1)) {
                 usable = false;
                 return;
               }
               const std::string term = quoted(r.text(1)) + " COLLATE " + quoted(r.text(3));
               const bool desc = r.i64(2) != 0;
               s.order.push_back(term + (desc ? " DESC" : " ASC"));
               s.descending.push_back(term + (desc ? " ASC" : " DESC"));
               s.columns.insert(r.text(1));
             });
    for (const char* c : t.columns)
      if (!s.columns.count(c) && !t.fallbacks.count(c)) usable = false;
    if (usable && !s.order.empty()) out.push_back(std::move(s));
  }
  // Indexes that hold every column first: a row they give needs no fallback.
  std::stable_sort(out.begin(), out.end(),
                   [](const RowSource& a, const RowSource& b) { return a.columns.size() > b.columns.size(); });
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Reads every row of `t` that `s` still gives into `rows` (a rowid already there is kept as it
// is); answers the rowids it added. The read runs in the b-tree's order and, when a damaged page
// stops it, from the other end up to that page.
std::vector<int64_t> read_source(Db& db, const UserTable& t, const RowSource& s, SalvagedRows& rows, TableExtent& extent) {
  std::vector<std::string> select;
  for (const char* c : t.columns) select.push_back(s.columns.count(c) ? quoted(c) : "NULL");
  const std::string sql = "SELECT rowid, " + joined(select) + " FROM " + s.from + " ORDER BY ";
  std::vector<int64_t> added;
  int64_t seen = 0;
  auto take = [&](const SqlRow& row) {
    ++seen;
    std::vector<SqlValue> values;
    for (size_t c = 0; c < t.columns.size(); ++c) {
      if (!s.columns.count(t.columns[c])) {
        values.push_back(t.fallbacks.at(t.columns[c]));
        continue;
      }
      values.push_back(column_value(row, int(c) + 1));
      // Every column but a collection's parent is NOT NULL: a null is read from a page cut
      // short or overwritten, and the row is no row of ours.
      if (std::holds_alternative<std::nullptr_t>(values.back()) && std::string(t.columns[c]) != "parent_id") return;
    }
    if (rows.emplace(row.i64(0), std::move(values)).second) added.push_back(row.i64(0));
  };
  if (db.query(sql + joined(s.order), {}, take)) {
    extent.whole = true;
    extent.held = std::max(extent.held, seen);
    return added;
  }
  db.query(sql + joined(s.descending), {}, take);
  return added;
}

// The highest id that `select` (one id column, then " FROM ... ORDER BY ") gives in `order`,
// and from the other end up to a damaged page. A value beyond any id ever given is a stray one.
int64_t highest_id_of(Db& db, const std::string& select, const std::vector<std::string>& order,
                      const std::vector<std::string>& descending) {
  int64_t highest = 0;
  auto take = [&](const SqlRow& r) {
    if (r.is_null(0)) return;
    const int64_t id = r.i64(0);
    if (id > highest && id <= kLargestFileId) highest = id;
  };
  if (!db.query(select + joined(order), {}, take)) db.query(select + joined(descending), {}, take);
  return highest;
}

// The next id of its kind the index kept, less one: it lies above every id it gave, a deleted one's
// among them.
int64_t highest_kept_id(Db& db, const char* key) {
  const std::string next =
      "SELECT CAST(value AS INTEGER) - 1 FROM state NOT INDEXED WHERE key = '" + std::string(key) + "' ORDER BY ";
  return highest_id_of(db, next, {"rowid ASC"}, {"rowid DESC"});
}

// Every copy of the file ids the index keeps: a page lost takes only its own copy.
int64_t highest_file_id_read(Db& db) {
  int64_t highest = 0;
  const std::vector<std::string> by_rowid = {"rowid ASC"}, by_rowid_down = {"rowid DESC"};
  for (const char* table : {"files", "peaks", "keywords_content", "keywords_docsize"})
    highest = std::max(highest, highest_id_of(db, std::string("SELECT rowid FROM ") + table + " NOT INDEXED ORDER BY ",
                                              by_rowid, by_rowid_down));
  for (const auto& index : index_sources(db, UserTable{"files", {}}))
    highest = std::max(highest, highest_id_of(db, "SELECT rowid FROM " + index.from + " ORDER BY ", index.order,
                                              index.descending));
  return std::max(highest, highest_kept_id(db, kNextFileIdKey));
}

// Every copy of the collection ids the index keeps.
int64_t highest_collection_id_read(Db& db) {
  int64_t highest = highest_id_of(db, "SELECT rowid FROM collections NOT INDEXED ORDER BY ", {"rowid ASC"}, {"rowid DESC"});
  for (const char* items : {"collection_files", "collection_folders", "collection_excluded"})
    highest = std::max(highest, highest_id_of(db, std::string("SELECT collection_id FROM ") + items + " NOT INDEXED ORDER BY ",
                                              {"rowid ASC"}, {"rowid DESC"}));
  return std::max(highest, highest_kept_id(db, kNextCollectionIdKey));
}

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
    TableExtent& extent = out.extents[t.name];
    if (!db) continue;
    std::set<std::string> all(t.columns.begin(), t.columns.end());
    // The table's own pages first: they hold every column.
    read_source(**db, t, {std::string(t.name) + " NOT INDEXED", {"rowid ASC"}, {"rowid DESC"}, all}, rows, extent);
    for (const auto& index : index_sources(**db, t)) {
      const auto added = read_source(**db, t, index, rows, extent);
      if (index.columns.size() < t.columns.size()) extent.partial += int64_t(added.size());
    }
  }
  if (db) {
    out.highest_file_id = highest_file_id_read(**db);
    out.highest_collection_id = highest_collection_id_read(**db);
  }
  db = std::unexpected(std::string());
  for (const auto& f : made)
    if (fs::exists(f, ec) && (f.ends_with("-shm") || fs::file_size(f, ec) == 0)) fs::remove(f, ec);
  return out;
}

namespace {

// A collection id as read (text): its number, when it is one.
std::optional<int64_t> id_number(const std::string& id) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return n;
}

std::string lowered(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

SalvagedUserData consistent_user_data(SalvagedUserData data) {
  // collections: id, name, parent_id (text as read, or null)
  SalvagedRows& collections = data.tables["collections"];
  std::erase_if(collections, [](const auto& r) { return !std::get_if<std::string>(&r.second[0]); });
  // A collection whose own row was lost but that its items or sub-collections name is made
  // again: the user's filing outlives the name.
  std::set<std::string> known, names;
  for (const auto& [rowid, row] : collections) {
    known.insert(std::get<std::string>(row[0]));
    if (const auto* name = std::get_if<std::string>(&row[1])) names.insert(lowered(*name));
  }
  std::map<int64_t, std::string> named;  // by number: the ones made again are numbered in id order
  auto note_named = [&](const SqlValue& v) {
    const auto* id = std::get_if<std::string>(&v);
    if (!id || known.count(*id)) return;
    if (auto n = id_number(*id)) named.emplace(*n, *id);
  };
  for (const auto& [name, rows] : data.tables)
    if (is_collection_table(name))
      for (const auto& [rowid, row] : rows) note_named(row[0]);
  for (const auto& [rowid, row] : collections) note_named(row[2]);
  int64_t next_rowid = collections.empty() ? 0 : collections.rbegin()->first + 1;
  int number = 0;
  for (const auto& [n, id] : named) {
    std::string name;
    do name = "Recovered collection " + std::to_string(++number);
    while (names.count(lowered(name)));
    collections[next_rowid++] = {id, name, nullptr};
    data.recovered_collections.emplace_back(id, name);
  }

  std::map<std::string, std::pair<int64_t, std::string>> by_id;  // id text -> rowid, parent id text
  for (const auto& [rowid, row] : collections) {
    const auto* id = std::get_if<std::string>(&row[0]);
    const auto* parent = std::get_if<std::string>(&row[2]);
    if (id) by_id[*id] = {rowid, parent ? *parent : ""};
  }
  // Parents first: a collection is placed once its parent is. One whose parent is still missing
  // (named by no number) goes to the top level; when none can be placed (a cycle), the first
  // waiting one goes to the top.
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

namespace {

// The kind of the user's rows a table holds, as the user is told of them.
enum class Kind { Favourites, FavouriteFolders, Exclusions, Collections, CollectionItems };

Kind kind_of(const std::string& table) {
  if (table == "fav_files") return Kind::Favourites;
  if (table == "fav_folders") return Kind::FavouriteFolders;
  if (table == "fav_exclusions" || table == "collection_excluded") return Kind::Exclusions;
  if (table == "collections") return Kind::Collections;
  return Kind::CollectionItems;
}

int64_t& carried_of(CarriedOver& c, Kind k) {
  switch (k) {
    case Kind::Favourites: return c.favourites;
    case Kind::FavouriteFolders: return c.favourite_folders;
    case Kind::Exclusions: return c.exclusions;
    case Kind::Collections: return c.collections;
    case Kind::CollectionItems: break;
  }
  return c.collection_items;
}

std::optional<int64_t>& lost_of(CarriedOver& c, Kind k) {
  switch (k) {
    case Kind::Favourites: return c.lost_favourites;
    case Kind::FavouriteFolders: return c.lost_favourite_folders;
    case Kind::Exclusions: return c.lost_exclusions;
    case Kind::Collections: return c.lost_collections;
    case Kind::CollectionItems: break;
  }
  return c.lost_collection_items;
}

std::string column_list(const UserTable& t) {
  std::string out;
  for (const char* c : t.columns) out += (out.empty() ? "" : ", ") + std::string(c);
  return out;
}

}  // namespace

std::expected<CarriedOver, std::string> restore_user_data(Db& db, const SalvagedUserData& salvaged) {
  const SalvagedUserData data = consistent_user_data(salvaged);
  std::set<std::string> recovered, recovered_put;
  for (const auto& [id, name] : data.recovered_collections) recovered.insert(id);
  CarriedOver c;
  auto r = db.transaction([&]() -> std::expected<void, std::string> {
    for (const auto& t : user_tables()) {
      const std::string name = t.name;
      const Kind kind = kind_of(name);
      auto rows = data.tables.find(name);
      std::string marks;
      for (size_t i = 0; i < t.columns.size(); ++i) marks += i ? ",?" : "?";
      const std::string sql = "INSERT OR IGNORE INTO " + name + "(" + column_list(t) + ") VALUES(" + marks + ")";
      int64_t put = 0;  // rows read from the damaged index and put back
      for (const auto& [rowid, row] : rows == data.tables.end() ? SalvagedRows() : rows->second) {
        auto n = db.run(sql, row);
        if (!n) return std::unexpected(n.error());
        const bool made_again = name == "collections" && recovered.count(std::get<std::string>(row[0]));
        if (made_again && *n > 0) recovered_put.insert(std::get<std::string>(row[0]));
        if (!made_again) put += *n;
      }
      carried_of(c, kind) += put;
      // How many were lost is known only where the table or an index of it was read whole.
      auto& lost = lost_of(c, kind);
      const auto extent = data.extents.find(name);
      if (extent == data.extents.end() || !extent->second.whole) lost.reset();
      else if (lost) *lost += std::max<int64_t>(0, extent->second.held - put);
      if (name == "fav_folders" && extent != data.extents.end()) c.folders_without_names = extent->second.partial;
    }
    for (const auto& [id, name] : data.recovered_collections)
      if (recovered_put.count(id)) c.recovered_names.push_back(name);
    c.collections += int64_t(c.recovered_names.size());
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return c;
}

std::string carried_over_text(const CarriedOver& c) {
  auto count = [](int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  const int64_t carried = c.favourites + c.favourite_folders + c.exclusions + c.collections + c.collection_items;
  const bool nothing_known = !c.lost_favourites && !c.lost_favourite_folders && !c.lost_exclusions &&
                             !c.lost_collections && !c.lost_collection_items;
  if (carried == 0 && nothing_known) return "none of its favourites and collections could be read; they start empty";
  std::string out = "carried over from it: " + count(c.favourites, "favourite", "favourites") + ", " +
                    count(c.favourite_folders, "favourite folder", "favourite folders") + ", " +
                    count(c.collections, "collection", "collections") + " with " +
                    count(c.collection_items, "item", "items") + ", " + count(c.exclusions, "exclusion", "exclusions");
  const auto& made = c.recovered_names;
  if (!made.empty()) {
    out += "; " + count(int64_t(made.size()), "collection whose name", "collections whose names") +
           " could not be read " + (made.size() == 1 ? "is" : "are") + " named \"" + made.front() + "\"" +
           (made.size() > 1 ? " to \"" + made.back() + "\"" : "");
  }
  std::vector<std::string> lost;
  auto tell = [&](const std::optional<int64_t>& n, const char* one, const char* many, const char* unknown) {
    if (!n) lost.push_back(std::string("an unknown number of ") + unknown);
    else if (*n > 0) lost.push_back(count(*n, one, many));
  };
  tell(c.lost_favourites, "favourite", "favourites", "favourites");
  tell(c.lost_favourite_folders, "favourite folder", "favourite folders", "favourite folders");
  tell(c.lost_collections, "collection", "collections", made.empty() ? "collections" : "other collections");
  tell(c.lost_collection_items, "collection item", "collection items", "collection items");
  tell(c.lost_exclusions, "exclusion", "exclusions", "exclusions");
  if (c.folders_without_names > 0)
    lost.push_back("the display names of " + count(c.folders_without_names, "favourite folder", "favourite folders") +
                   ", if they had any");
  if (!lost.empty()) out += "; could not be read: " + joined(lost);
  return out;
}

}  // namespace sidecar
