// Taking the user's own rows out of a damaged index: favourites, favourite
// folders with their names, exclusions, collections and their items. Indexed
// files are not taken: the next index run analyses them again, but nothing
// but this index knows what the user starred or filed.
#pragma once
#include "sqlite_db.h"

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

namespace sidecar {

// One table's rows that could be read, by rowid, in the table's column order
// (kUserTables).
using SalvagedRows = std::map<int64_t, std::vector<SqlValue>>;

struct SalvagedUserData {
  std::map<std::string, SalvagedRows> tables;  // by table name
};

struct UserTable {
  const char* name;
  std::vector<const char*> columns;
};
// The tables taken, in the order they are put back (a collection before its items).
const std::vector<UserTable>& user_tables();

// Reads what it can of every user table in the file at `path`, which is never
// written. A table whose pages are damaged is read from both ends, so only the
// rows on the damaged pages are lost; a table that cannot be read at all is empty.
SalvagedUserData salvage_user_data(const std::string& path);

// Pure: the rows that can be put back together. Items of a collection that was
// lost are dropped; a collection whose parent was lost (or that is its own
// ancestor) moves to the top level. Collections come parents first.
SalvagedUserData consistent_user_data(SalvagedUserData data);

struct CarriedOver {
  int64_t favourites = 0, favourite_folders = 0, exclusions = 0, collections = 0, collection_items = 0;
  bool any() const { return favourites + favourite_folders + exclusions + collections + collection_items > 0; }
};

// Puts consistent_user_data(data) into a new, empty index, in one transaction.
std::expected<CarriedOver, std::string> restore_user_data(Db& db, const SalvagedUserData& data);

// What was carried over, for the log: "carried over from it: 2 favourites, ..."
std::string carried_over_text(const CarriedOver& c);

}  // namespace sidecar
