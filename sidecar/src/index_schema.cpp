/*
 * Brings an index database of any known age to the current layout. read_index_layout() gathers the
 * recorded version, the table names and the columns of files; plan_index_opening() judges that
 * snapshot without touching the database; migrate_index() then runs the steps that the plan's
 * `from` leaves to do. The steps and the two version 1 name lists describe the same layout twice,
 * so the checks in missing_for() have to follow whatever a step adds.
 */
#include "index_schema.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace sidecar {
namespace {

// Step n brings a database at version n - 1 to version n. Never edit a step
// once released: a change of layout is a new step.
struct Step {
  int64_t version;
  const char* sql;
};

// Kept in ascending order, because migrate_index() runs them as they stand here. SQLite adds a NOT
// NULL column only with a default that is not null, hence the -120 and the ''.
const Step kSteps[] = {
    {1, R"SQL(
CREATE TABLE files(
  id INTEGER PRIMARY KEY,
  library_root TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  file_path TEXT NOT NULL UNIQUE,
  size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, device INTEGER NOT NULL, inode INTEGER NOT NULL,
  sample_rate INTEGER NOT NULL, channels INTEGER NOT NULL, bits INTEGER NOT NULL, channel_mask INTEGER NOT NULL,
  duration REAL NOT NULL, format TEXT NOT NULL, layout_refused INTEGER NOT NULL,
  description TEXT NOT NULL, info TEXT NOT NULL,
  descriptor BLOB, analyzed_with TEXT NOT NULL DEFAULT '');
CREATE INDEX files_by_root ON files(library_root, relative_path);
CREATE VIRTUAL TABLE keywords USING fts5(file_name, folder, description, info,
  tokenize = 'unicode61 remove_diacritics 2');
CREATE TABLE state(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE peaks(file_id INTEGER PRIMARY KEY, version TEXT NOT NULL, bytes BLOB NOT NULL);
CREATE TABLE fav_files(file_path TEXT PRIMARY KEY);
CREATE TABLE fav_folders(library_root TEXT NOT NULL, folder_path TEXT NOT NULL,
  display_name TEXT NOT NULL DEFAULT '', PRIMARY KEY(library_root, folder_path));
CREATE TABLE fav_exclusions(library_root TEXT NOT NULL, relative_path TEXT NOT NULL,
  PRIMARY KEY(library_root, relative_path));
CREATE TABLE collections(id INTEGER PRIMARY KEY, name TEXT NOT NULL,
  parent_id INTEGER REFERENCES collections(id) ON DELETE CASCADE);
CREATE TABLE collection_files(collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  file_path TEXT NOT NULL, PRIMARY KEY(collection_id, file_path));
CREATE TABLE collection_folders(collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  library_root TEXT NOT NULL, folder_path TEXT NOT NULL, PRIMARY KEY(collection_id, library_root, folder_path));
CREATE TABLE collection_excluded(collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  library_root TEXT NOT NULL, relative_path TEXT NOT NULL, PRIMARY KEY(collection_id, library_root, relative_path));
)SQL"},
    // Loudness came with the second descriptor model.
    {2, "ALTER TABLE files ADD COLUMN loudness_db REAL NOT NULL DEFAULT -120;"},
    // The mount each file was found on, so that a file is taken for deleted only where its own
    // mount was looked at; '' for files indexed before.
    {3, "ALTER TABLE files ADD COLUMN mount TEXT NOT NULL DEFAULT '';"},
};

// Raising the version without adding a step, or the reverse, stops the build. Only the counts are
// compared, not the numbers inside the steps.
static_assert(std::size(kSteps) == kIndexSchemaVersion, "one step per version");

// Names missing_for() asks for in every version. keywords is listed by its own name; the shadow
// tables FTS5 makes for it are not asked for.
const char* const kTablesOfVersion1[] = {"files",     "keywords",    "state",           "peaks",
                                         "fav_files", "fav_folders", "fav_exclusions",  "collections",
                                         "collection_files", "collection_folders", "collection_excluded"};

const char* const kFileColumnsOfVersion1[] = {
    "id",          "library_root", "relative_path", "file_path", "size",     "mtime_ns",       "device",
    "inode",       "sample_rate",  "channels",      "bits",      "channel_mask", "duration",   "format",
    "layout_refused", "description", "info",        "descriptor", "analyzed_with"};

// What a layout lacks to be version `v` (1 or later): "" when nothing.
std::string missing_for(const IndexLayout& l, int64_t v) {
  std::vector<std::string> missing;
  for (const char* t : kTablesOfVersion1)
    if (!l.tables.count(t)) missing.push_back(std::string("table ") + t);
  if (l.tables.count("files")) {
    for (const char* c : kFileColumnsOfVersion1)
      if (!l.file_columns.count(c)) missing.push_back(std::string("column files.") + c);
    // Requirements add up: version 3 needs the column of version 2 as well. A step that adds a
    // column needs its own line here, or a layout without it would pass for that version.
    if (v >= 2 && !l.file_columns.count("loudness_db")) missing.push_back("column files.loudness_db");
    if (v >= 3 && !l.file_columns.count("mount")) missing.push_back("column files.mount");
  }
  std::string out;
  for (const auto& m : missing) out += (out.empty() ? "" : ", ") + m;
  return out;
}

}  // namespace

// A recorded version is held against the layout, so a number without its columns gives Foreign.
// With version 0 the search goes down from the newest: a version 3 layout also meets the demands
// of 2 and 1, and answering 1 would make migrate_index() add loudness_db a second time, which
// SQLite refuses.
IndexPlan plan_index_opening(const IndexLayout& l) {
  const std::string at = "schema version " + std::to_string(l.user_version);
  if (l.user_version < 0) return {IndexOpening::Foreign, 0, at + " is not one any version wrote"};
  if (l.user_version > kIndexSchemaVersion)
    return {IndexOpening::Newer, 0, at + "; this version reads up to " + std::to_string(kIndexSchemaVersion)};
  if (l.user_version > 0) {
    const std::string missing = missing_for(l, l.user_version);
    if (!missing.empty()) return {IndexOpening::Foreign, 0, at + " without " + missing};
    return {IndexOpening::Migrate, l.user_version, ""};
  }
  if (l.tables.empty()) return {IndexOpening::Migrate, 0, ""};
  // Written before versions were recorded: the newest layout it fits.
  for (int64_t v = kIndexSchemaVersion; v >= 1; --v)
    if (missing_for(l, v).empty()) return {IndexOpening::Migrate, v, ""};
  return {IndexOpening::Foreign, 0, "tables of another layout, without " + missing_for(l, 1)};
}

std::expected<IndexLayout, std::string> read_index_layout(Db& db) {
  IndexLayout l;
  auto v = db.scalar("PRAGMA user_version");
  if (!v) return std::unexpected(v.error());
  l.user_version = *v;
  // The underscore is escaped because LIKE takes a bare one for any character. SQLite's internal
  // tables are left out, so a database holding nothing else still counts as empty.
  auto t = db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
                    {}, [&](const SqlRow& r) { l.tables.insert(r.text(0)); });
  if (!t) return std::unexpected(t.error());
  if (l.tables.count("files")) {
    auto c = db.query("PRAGMA table_info(files)", {}, [&](const SqlRow& r) { l.file_columns.insert(r.text(1)); });
    if (!c) return std::unexpected(c.error());
  }
  return l;
}

std::expected<void, std::string> migrate_index(Db& db, int64_t from, int64_t to) {
  if (auto v = db.scalar("PRAGMA user_version"); v && *v != from) {
    // An index from before versions were recorded: its layout said which it is.
    if (auto r = db.exec("PRAGMA user_version = " + std::to_string(from)); !r) return r;
  }
  for (const Step& step : kSteps) {
    // With `from` 1 and `to` 3, step 1 is skipped and steps 2 and 3 run.
    if (step.version <= from || step.version > to) continue;
    auto r = db.transaction([&]() -> std::expected<void, std::string> {
      if (auto s = db.exec(step.sql); !s) return s;
      return db.exec("PRAGMA user_version = " + std::to_string(step.version));
    });
    if (!r) return std::unexpected("step to schema version " + std::to_string(step.version) + ": " + r.error());
  }
  return {};
}

bool looks_like_sqlite(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return true;  // absent, or for SQLite to say why it cannot be read
  char head[16] = {};
  in.read(head, sizeof head);
  const auto got = in.gcount();
  if (got == 0) return true;  // an empty file is an empty database
  // The 16 bytes are 15 characters and the zero that ends the literal, which is part of SQLite's
  // header too. A file of 1 to 15 bytes is refused.
  return got == sizeof head && std::memcmp(head, "SQLite format 3", sizeof head) == 0;
}

}  // namespace sidecar
