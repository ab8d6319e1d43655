// Library changes that touch both the index and config.json, which cannot
// change in one transaction. Each is recorded in the index (its state table)
// before its first step and cleared after its last, so that a stop between the
// two is finished at the next start. Only a recorded removal may take a
// library's files out of the index at start: a library missing from a settings
// file that was lost, set aside or replaced is no removal.
#pragma once
#include "sqlite_db.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace sidecar {

// Removals: recorded before the configuration is saved without the libraries,
// cleared once their files are out of the index.
std::expected<void, std::string> record_removals(Db& db, const std::vector<std::string>& roots);
std::expected<void, std::string> clear_removal(Db& db, const std::string& root);
std::expected<std::vector<std::string>, std::string> recorded_removals(Db& db);

// A move of a library to another folder. The move is recorded, then the
// configuration names the new folder, then the rows move and the record is
// cleared in one transaction (`rows_follow`). A record the last version left
// (no `rows_follow`) was made in one transaction with the rows' move, before the
// configuration was saved.
struct PendingMove {
  std::string from, to;
  bool rows_follow = false;
};
std::expected<void, std::string> record_move(Db& db, const PendingMove& move);
// Moves the rows of every table that names the library (files, favourites,
// collections) from `from` to `to`; `record` also records the move (as the last
// version did), else clears the record, so the whole is one transaction either
// way. Where a row kept at the new place (a removed library's star, a file of a
// library no longer set up) names what a moved row names, the moved row takes its
// place: one star, one file, under the moved library's id and names.
std::expected<void, std::string> move_library_rows(Db& db, const std::string& from, const std::string& to, bool record);
// Moves the rows back and clears the record, in one transaction.
std::expected<void, std::string> undo_library_move(Db& db, const PendingMove& move);
std::expected<void, std::string> clear_move(Db& db);
std::expected<std::optional<PendingMove>, std::string> recorded_move(Db& db);

}  // namespace sidecar
