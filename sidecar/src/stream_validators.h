// Pure pieces of the file-stream endpoint: byte ranges, entity tags, HTTP dates
// and the If-Range decision. Kept apart from I/O so tables can test them.
#pragma once
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace sidecar {

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

enum class RangeVerdict { None, Satisfiable, Unsatisfiable, Ignored };

struct RangeDecision {
  RangeVerdict verdict = RangeVerdict::None;
  ByteRange range;
};

// Interprets a Range header for a body of `size` bytes. One "bytes" range is
// served: an end past the body is clamped to it, a suffix longer than the body
// is the whole body, and a first byte at or past the end is Unsatisfiable.
// Other units, several ranges and anything the range grammar does not allow
// ("5-3", "abc", "0 -1") are Ignored: the whole body is answered.
RangeDecision decide_range(const std::string& header, uint64_t size);

struct FileVersion {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t mtime_ns = 0;
};

// Strong tag: changes whenever the file is replaced, resized or touched.
std::string make_etag(const FileVersion& v);

std::string http_date(std::time_t t);

// True when the range may be served: no If-Range, or an If-Range equal to the
// current strong tag or to the exact Last-Modified date.
bool if_range_allows(const std::string& if_range, const std::string& etag, const std::string& last_modified);

}  // namespace sidecar
