// Ids that name one thing for ever: a file's id, and a collection's. Within an index the next id of
// each kind is kept in its state table, so deleting the file (or collection) with the highest id
// never hands that id on; an index made anew (the first, or one rebuilt from a damaged file) starts
// each kind above every id an earlier index can have given.
#pragma once
#include <cstdint>
#include <optional>

namespace sidecar {

// The state keys holding the id the next new file, and the next new collection, takes.
inline constexpr const char* kNextFileIdKey = "next_file_id";
inline constexpr const char* kNextCollectionIdKey = "next_collection_id";

// Ids stay below 2^53, so the page's numbers hold them exactly.
inline constexpr int64_t kLargestFileId = (int64_t(1) << 53) - 1;

// Ids a new index gives per millisecond of the clock at its making: an index that made ids faster
// than a thousand files a millisecond (analysis makes a few hundred a second at most) would be
// needed before a later index's first id could meet one of them.
inline constexpr int64_t kFileIdsPerMillisecond = 1000;

// Pure: the first id of its kind of an index made at `now_ms` (milliseconds since the epoch) beside
// whatever ids of that kind an earlier index is known to have given, the highest of which is
// `highest_known` (0 when none is known). Neither alone is proof: a clock set back, or the page with
// the highest ids lost.
int64_t first_id(int64_t now_ms, int64_t highest_known);

// Pure: the id the next new file (or collection) takes, from the stored next id (none in an index
// from before it was kept) and the highest id its table holds (0 when empty).
int64_t next_id(std::optional<int64_t> stored_next, int64_t highest_in_table);

}  // namespace sidecar
