// Taking the user's own rows out of a damaged index: favourites, favourite
// folders with their names, exclusions, collections and their items. Indexed
// files are not taken: the next index run analyses them again, but nothing
// but this index knows what the user starred or filed.
#pragma once
#include "sqlite_db.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sidecar {

// One table's rows that could be read, by rowid, in the table's column order
// (kUserTables).
using SalvagedRows = std::map<int64_t, std::vector<SqlValue>>;

// How much of one table could be read.
struct TableExtent {
  bool whole = false;    // the table, or one of its indexes, was read from end to end
  int64_t held = 0;      // whole: the rows it held
  int64_t partial = 0;   // rows read from an index alone, their other columns given their fallbacks
};

struct SalvagedUserData {
  std::map<std::string, SalvagedRows> tables;  // by table name
  // By table name; a table missing here counts as not read at all.
  std::map<std::string, TableExtent> extents;
  // Collections whose own row could not be read but that their items or sub-collections name,
  // as consistent_user_data() makes them again: their ids and the names it gives them, in id order.
  std::vector<std::pair<std::string, std::string>> recovered_collections;
  // The highest file id the damaged index still shows anywhere it keeps one (its files and their
  // indexes, the keyword table, the peaks, the next id it kept), 0 when none could be read: the
  // new index gives none at or below it.
  int64_t highest_file_id = 0;
  // The same of collection ids (the collections, the items filed in them, the next id it kept).
  int64_t highest_collection_id = 0;
};

struct UserTable {
  const char* name;
  std::vector<const char*> columns;
  // Columns an index may lack, with the value a row read from such an index takes; an index
  // that lacks any other column is not read.
  std::map<std::string, std::string> fallbacks = {};
};
// The tables taken, in the order they are put back (a collection before its items).
const std::vector<UserTable>& user_tables();

// Reads what it can of every user table in the file at `path`, which is never
// written. A table is read through its own pages and through each of its
// indexes, each from both ends, so only rows whose every copy lies on a damaged
// page are lost; a table that cannot be read at all is empty.
SalvagedUserData salvage_user_data(const std::string& path);

// Pure: the rows that can be put back together. A collection whose row was
// lost but that items or sub-collections name is made again, at the top level,
// named "Recovered collection <n>" (a name no collection read has); a collection
// that is its own ancestor moves to the top level. Collections come parents first.
SalvagedUserData consistent_user_data(SalvagedUserData data);

struct CarriedOver {
  int64_t favourites = 0, favourite_folders = 0, exclusions = 0, collections = 0, collection_items = 0;
  // The rows of each kind that could not be read: nothing when how many cannot be told.
  std::optional<int64_t> lost_favourites = 0, lost_favourite_folders = 0, lost_exclusions = 0, lost_collections = 0,
                         lost_collection_items = 0;
  int64_t folders_without_names = 0;  // favourite folders read without the display names they may have had
  std::vector<std::string> recovered_names;  // names given to collections made again
};

// Puts consistent_user_data(data) into a new, empty index, in one transaction.
std::expected<CarriedOver, std::string> restore_user_data(Db& db, const SalvagedUserData& data);

// What was carried over, for the log: "carried over from it: 2 favourites, ...", and what was
// not: "; could not be read: 3 favourites".
std::string carried_over_text(const CarriedOver& c);

}  // namespace sidecar
