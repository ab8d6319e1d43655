// The settings file's JSON read so that writing it back loses nothing: a number whose value this
// library would write otherwise than it was written (an integer beyond 64 bits, 1e400, 0.50) and a
// string it cannot hold (a lone surrogate escape, bytes that are not UTF-8) are kept as their text,
// in a node of their own, and written back as that text.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace sidecar {

// The parse, with such values as kept-text nodes. An object key that cannot be held, or text that is
// no JSON, is an error in the library's words.
std::expected<nlohmann::json, std::string> parse_keeping_text(std::string_view text);

// As nlohmann's dump(2), kept-text nodes written as their text.
std::string dump_keeping_text(const nlohmann::json& j);

bool is_kept_text(const nlohmann::json& j);
// The text a kept-text node holds ("" for any other value).
std::string kept_text(const nlohmann::json& j);
nlohmann::json kept_text_node(std::string_view text);

}  // namespace sidecar
