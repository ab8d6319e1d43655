// "config.redacted.json" of the diagnostics bundle: the search service's configuration with
// nothing in it that names the user's folders. Members are kept by an allowlist, not removed by
// a blocklist: the service also stores each library as typed (`source_path`), and any member it
// adds later must not slip into a bundle unnoticed. Library paths become salted root references
// (the same ones the logs use); library names stay only when the user asked for them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace diagnostics::bundle {

using RootRefFn = std::function<std::string(std::string_view path)>;

// The configuration object made safe to share; anything but an object gives an empty object.
nlohmann::json redact_config(const nlohmann::json& config, bool include_names, const RootRefFn& root_ref);

// Reads "config.json" in the data directory and redacts it; a missing, unreadable, non-UTF-8 or
// non-JSON file, or one whose top level is not an object, gives an empty object.
nlohmann::json redacted_config(const std::filesystem::path& data_dir, bool include_names, const RootRefFn& root_ref);

// The salt of the diagnostics directory's "redaction.salt" when it holds at least 16 bytes.
std::optional<std::string> read_salt_file(const std::filesystem::path& diag_dir);

// Root references for one export: "root#" + hmac8 with the salt file's salt when there is one,
// else the process's own reference, else "root#unavailable".
RootRefFn root_refs(std::optional<std::string> salt);

// Parses JSON text, refusing nesting deeper than max_depth (the pretty writer recurses once per
// level); none on any error.
std::optional<nlohmann::json> parse_bounded(std::string_view text, std::size_t max_depth = 128);

}  // namespace diagnostics::bundle
