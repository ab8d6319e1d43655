// The index database's layout and its versions. The version lives in the
// database header (PRAGMA user_version); numbered steps each bring a database
// from the version before theirs, in one transaction with the version reached.
// How an existing file is opened is decided from what it holds, by a pure rule:
// an index older than this program is brought up to date, one from a newer
// program is left alone (favourites and collections live in it), and a file
// that is not an index of ours is set aside so a new one can be built.
#pragma once
#include "sqlite_db.h"

#include <cstdint>
#include <expected>
#include <set>
#include <string>

namespace sidecar {

// The version this program writes. Versions before it:
//   1  files, keyword table, state, peaks cache, favourites and collections
//   2  files.loudness_db
//   3  files.mount
inline constexpr int64_t kIndexSchemaVersion = 3;

// What a database holds, as far as choosing how to open it goes.
struct IndexLayout {
  int64_t user_version = 0;
  std::set<std::string> tables;        // every table, virtual ones and their shadow tables included
  std::set<std::string> file_columns;  // columns of "files", when there is one
};

enum class IndexOpening {
  Migrate,  // ours: run the steps after `from`
  Newer,    // written by a newer program: must not be touched
  Foreign,  // not an index of ours, or not one any version wrote
};

struct IndexPlan {
  IndexOpening opening = IndexOpening::Migrate;
  int64_t from = 0;    // Migrate: the version the database is at (0: empty)
  std::string reason;  // Newer and Foreign: what was found, for the log
};

// Indexes written before the version was recorded say 0; their layout tells
// which version they are.
IndexPlan plan_index_opening(const IndexLayout& layout);

std::expected<IndexLayout, std::string> read_index_layout(Db& db);

// Runs the steps after `from` up to `to`, each in its own transaction.
std::expected<void, std::string> migrate_index(Db& db, int64_t from, int64_t to = kIndexSchemaVersion);

// True when the file at `path` can be an SQLite database: absent, empty, or
// starting with SQLite's header.
bool looks_like_sqlite(const std::string& path);

}  // namespace sidecar
