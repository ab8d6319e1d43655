// What keeps a text from being JSON, in words for the user who wrote it by hand: what is wrong, where
// it stands (line and column, as an editor counts them) and how JSON writes it. Never the parser's
// own words, which name its states rather than the user's text.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sidecar {

struct TextPlace {
  size_t line = 1, column = 1;
};
// Where byte `offset` of `text` stands: lines and characters from 1, a byte-order mark not counted.
TextPlace place_in(std::string_view text, size_t offset);
std::string place_words(const TextPlace& place);  // "line 3, column 5"

// Where a byte of the text the parser read stands in the text as the user wrote it.
using PlaceOf = std::function<TextPlace(size_t offset)>;

// Why `text` is no JSON ("at line 1, column 1 there is the word "lorem" where a value belongs (...)"),
// or nothing when it is JSON.
std::optional<std::string> json_text_problem(std::string_view text, const PlaceOf& place_of);

}  // namespace sidecar
