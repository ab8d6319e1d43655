#include "file_ids.h"

#include <algorithm>

namespace sidecar {

int64_t first_id(int64_t now_ms, int64_t highest_known) {
  const int64_t by_clock = std::clamp<int64_t>(now_ms, 0, kLargestFileId / kFileIdsPerMillisecond) *
                           kFileIdsPerMillisecond;
  return std::max({int64_t(1), by_clock, highest_known + 1});
}

int64_t next_id(std::optional<int64_t> stored_next, int64_t highest_in_table) {
  // A kept next id past what the page holds exactly was not written by this service: the table decides.
  const int64_t stored = stored_next && *stored_next <= kLargestFileId ? *stored_next : 1;
  return std::max({int64_t(1), stored, highest_in_table + 1});
}

}  // namespace sidecar
