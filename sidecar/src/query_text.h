// A text query as typed: its words, its NOT parts, and what one query may hold.
// A search costs with its distinct words, so those and the query's length are
// capped; the page's search field stops at the same caps (web/src/lib/queryLimits.ts).
// Pure functions: no I/O, no locks.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar {

inline constexpr size_t kMaxQueryChars = 1000;
inline constexpr size_t kMaxQueryWords = 32;

// A text query cut into what it looks for and what it leaves out: an uppercase
// NOT standing alone excludes the next word or double-quoted phrase (quotes
// removed); lowercase "not" is an ordinary word, and a trailing NOT names nothing.
// A name copied with its sound extension ("door.wav", "take.2.FLAC") looks for
// the name's own words: the keyword table holds names without their extension.
struct ParsedQuery {
  std::string positive;                 // the query without its NOT parts and its names' extensions
  std::vector<std::string> exclusions;  // excluded words and phrases, in order
  // The whole looked-for part when it is one file name with its sound extension
  // ("door slam.wav", quotes removed), else empty.
  std::string file_name;
};
ParsedQuery parse_query_exclusions(const std::string& text);

// Lower-cased alphanumeric words of a query (any byte above ASCII counts as a letter).
std::vector<std::string> query_words(const std::string& text);

// Characters of a query as the page counts them: UTF-8 sequences, not bytes.
size_t query_chars(std::string_view text);

// Why a query is refused (the detail of a 400), or nothing when it fits the caps.
std::optional<std::string> oversized_query(const std::string& text);

}  // namespace sidecar
