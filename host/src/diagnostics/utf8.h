// Small UTF-8 helpers shared by the log reader and the redactor. Invalid bytes are treated as
// one character each so every cut still falls between whole characters of valid text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace diagnostics::utf8 {

// Byte length of the character starting at text[pos] (1 for an invalid byte).
std::size_t char_len(std::string_view text, std::size_t pos);

// The scalar value starting at text[pos] and its byte length; invalid bytes give U+FFFD, 1.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t pos);

// Unicode White_Space.
bool is_white_space(char32_t c);

// Byte offset just past the first max_chars characters (or text.size()).
std::size_t prefix_bytes(std::string_view text, std::size_t max_chars);

// True when every byte belongs to a valid UTF-8 character.
bool is_valid(std::string_view text);

// The text with every invalid byte replaced by U+FFFD.
std::string to_valid(std::string_view bytes);

// Incremental validating decoder: feed bytes one at a time.
class StreamDecoder {
public:
    // The finished character, if this byte completed one.
    std::optional<char32_t> feed(unsigned char byte);
    bool pending() const { return need_ > 0; }
    bool invalid() const { return invalid_; }

private:
    char32_t cp_ = 0;
    int need_ = 0;
    char32_t min_ = 0;
    bool invalid_ = false;
};

}  // namespace diagnostics::utf8
