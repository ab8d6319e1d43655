/*
 * Builds the shareable copy of config.json from lists of permitted members, with library paths
 * replaced by references. redacted_config() reads, checks and parses the file; redact_config()
 * then rebuilds the object and sends the library roots through redact_root(). The references come
 * from a function the caller supplies, which root_refs() can make from the salt that
 * read_salt_file() returns. A config that is missing, not UTF-8 or not parseable gives an empty
 * object, not an error.
 */
#include "diagnostics/bundle_config.h"

#include <array>
#include <fstream>
#include <iterator>

#include "diagnostics/global.h"
#include "diagnostics/redact.h"
#include "diagnostics/utf8.h"

namespace diagnostics::bundle {

namespace fs = std::filesystem;

namespace {

// Top-level members copied as they are; `library_roots` is rebuilt and everything else dropped
// (`data_dir` among them).
constexpr std::array<std::string_view, 3> kKeptTopLevel = {"device", "keyword_update_ignored", "schema_version"};
// Members of a library root copied as they are; `path` becomes `root_ref`, `name` is kept on
// request, everything else (`source_path` among them) is dropped.
constexpr std::array<std::string_view, 2> kKeptRootMembers = {"enabled", "ignored"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view key) {
    for (auto k : keys) {
        if (k == key) return true;
    }
    return false;
}

nlohmann::json redact_root(const nlohmann::json& root, bool include_names, const RootRefFn& root_ref) {
    nlohmann::json out = nlohmann::json::object();
    // A root may be a bare path string or an object. Anything else becomes an empty object, so the
    // array keeps its length and order.
    if (root.is_string()) {
        out["root_ref"] = root_ref(root.get_ref<const std::string&>());
    } else if (root.is_object()) {
        for (const auto& [key, value] : root.items()) {
            if (key == "path") {
                // A path that is not a string is referenced as the empty text: the reference is
                // still present and the raw value is not copied.
                out["root_ref"] = root_ref(value.is_string() ? value.get_ref<const std::string&>() : std::string());
            } else if ((key == "name" && include_names) || listed(kKeptRootMembers, key)) {
                out[key] = value;
            }
        }
    }
    return out;
}

std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return content;
}

// Thrown by the parse callback to abandon a document; the catch-all in parse_bounded() turns it
// into nullopt.
struct TooDeep {};

}  // namespace

nlohmann::json redact_config(const nlohmann::json& config, bool include_names, const RootRefFn& root_ref) {
    nlohmann::json out = nlohmann::json::object();
    if (!config.is_object()) return out;
    for (const auto& [key, value] : config.items()) {
        if (key == "library_roots") {
            // A value of the wrong type is dropped, not copied, since nothing in it would have
            // been redacted.
            if (!value.is_array()) continue;
            nlohmann::json roots = nlohmann::json::array();
            for (const auto& root : value) roots.push_back(redact_root(root, include_names, root_ref));
            out[key] = std::move(roots);
        } else if (listed(kKeptTopLevel, key)) {
            out[key] = value;
        }
    }
    return out;
}

nlohmann::json redacted_config(const fs::path& data_dir, bool include_names, const RootRefFn& root_ref) {
    auto text = read_whole(data_dir / "config.json");
    if (!text || !utf8::is_valid(*text)) return nlohmann::json::object();
    auto parsed = parse_bounded(*text);
    if (!parsed) return nlohmann::json::object();
    return redact_config(*parsed, include_names, root_ref);
}

std::optional<std::string> read_salt_file(const fs::path& diag_dir) {
    auto salt = read_whole(diag_dir / global::SALT_FILE);
    // A salt under 16 bytes counts as none, exactly like a missing file.
    if (!salt || salt->size() < 16) return std::nullopt;
    return salt;
}

// The returned function owns its salt and may outlive the caller's. With a salt, equal paths give
// equal references, so roots can be matched without being named; without one it asks
// global::root_ref() and falls back to a fixed text.
RootRefFn root_refs(std::optional<std::string> salt) {
    return [salt = std::move(salt)](std::string_view path) -> std::string {
        if (salt) return "root#" + redact::hmac8(*salt, path);
        return global::root_ref(path).value_or("root#unavailable");
    };
}

std::optional<nlohmann::json> parse_bounded(std::string_view text, std::size_t max_depth) {
    try {
        return nlohmann::json::parse(text, [max_depth](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            // The check runs during parsing, so deep nesting is stopped before the whole document
            // is built. The outermost value is at depth 0: with a limit of 1, "[[]]" passes, but
            // in "[[1]]" the number is at depth 2 and throws.
            if (static_cast<std::size_t>(depth) > max_depth) throw TooDeep{};
            return true;
        });
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace diagnostics::bundle
