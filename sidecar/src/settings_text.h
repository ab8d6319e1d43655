// The settings file's JSON read so that writing it back loses nothing: a number whose value this
// library would write otherwise than it was written (an integer beyond 64 bits, 1e400, 0.50) and a
// string it cannot hold (a lone surrogate escape, bytes that are not UTF-8) are kept as their text,
// in a node of their own, and written back as that text. An object key it cannot hold is kept as
// its text too, under a key of its own (kept_key_text).
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sidecar {

// The parse, with such values as kept-text nodes. Text that is no JSON, or an object holding one key
// twice, is an error in words for the user: what is wrong, where (line and column) and, where it
// helps, how JSON writes it.
std::expected<nlohmann::json, std::string> parse_keeping_text(std::string_view text);

// As nlohmann's dump(2), kept-text nodes written as their text.
std::string dump_keeping_text(const nlohmann::json& j);

bool is_kept_text(const nlohmann::json& j);
// The text a kept-text node holds ("" for any other value).
std::string kept_text(const nlohmann::json& j);
nlohmann::json kept_text_node(std::string_view text);

// The text of a key kept as the file wrote it, quotes included; nothing for any other key.
std::optional<std::string> kept_key_text(std::string_view key);

}  // namespace sidecar
