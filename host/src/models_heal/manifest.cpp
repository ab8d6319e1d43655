/*
 * Turns manifest bytes into the validated entry of one platform. The JSON parser feeds its events
 * to a SAX handler, which keeps a stack of open containers and derives from the top one what type
 * the next value must have. Values go straight into typed fields, and a finished file joins its
 * platform entry, which in turn joins the manifest map. The first error text is kept and stops the
 * parse. Only after a complete parse are schema, version, platform and the entry's contents
 * checked, so structural errors in another platform's entry also refuse the manifest, while its
 * values are not examined.
 */
#include "models_heal/manifest.h"

#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "feed/tar_reader.h"
#include "models_heal/models_dir.h"

namespace models_heal {
namespace {

// What the next value must be, decided by where it stands.
enum class Want { Manifest, Platforms, PlatformEntry, Files, FileEntry, U32, U64, String, Any };

// Supplies the "expected ..." half of the error texts, so the wording here is visible to whoever
// reads a refusal.
const char* want_name(Want w) {
    switch (w) {
        case Want::Manifest: return "struct Manifest";
        case Want::Platforms: return "a map";
        case Want::PlatformEntry: return "struct PlatformEntry";
        case Want::Files: return "a sequence";
        case Want::FileEntry: return "struct FileEntry";
        case Want::U32: return "u32";
        case Want::U64: return "u64";
        case Want::String: return "a string";
        case Want::Any: return "any value";
    }
    return "";
}

// What an open container turned out to be, whereas Want is what may come next. The two Skip kinds
// stand for containers inside ignored fields, where values of any type are accepted.
enum class Kind { ManifestObj, PlatformsObj, PlatformEntryObj, FilesArr, FileEntryObj, SkipObj, SkipArr };

// One open object or array. `seen` collects the object's keys for the duplicate and missing-field
// checks; `key` is the latest key and so tells which field the next value belongs to. Arrays leave
// both empty.
struct Frame {
    Kind kind;
    std::set<std::string> seen;
    std::string key;
};

// A record's field name and the type its value must have. The tables serve both the type lookup
// and the check for missing fields, so a field added here becomes required as well; it also needs
// a branch in store_number or store_string.
struct Fields {
    const char* name;
    Want want;
};
// Record fields in declaration order: the first missing one is the one reported.
constexpr Fields kManifestFields[] = {
    {"schema", Want::U32}, {"models_version", Want::String}, {"serial", Want::U64}, {"platforms", Want::Platforms}};
constexpr Fields kPlatformFields[] = {{"filename", Want::String},
                                      {"size", Want::U64},
                                      {"sha256", Want::String},
                                      {"unpacked_bytes", Want::U64},
                                      {"files", Want::Files}};
constexpr Fields kFileFields[] = {{"path", Want::String}, {"size", Want::U64}};

template <std::size_t N>
Want field_want(const Fields (&fields)[N], const std::string& key) {
    for (const auto& f : fields) {
        if (key == f.name) return f.want;
    }
    return Want::Any;  // keys not listed are ignored
}

// Walks the table, not the seen keys, so the reported name does not depend on the order in the
// JSON. With only "serial" seen in a manifest, the answer is "schema".
template <std::size_t N>
std::optional<std::string> first_missing(const Fields (&fields)[N], const std::set<std::string>& seen) {
    for (const auto& f : fields) {
        if (!seen.count(f.name)) return std::string(f.name);
    }
    return std::nullopt;
}

// Holds the entries of all platforms as parsed; parse_manifest picks one and validates it.
struct RawManifest {
    std::uint64_t schema = 0;
    std::string models_version;
    std::uint64_t serial = 0;
    std::map<std::string, PlatformEntry> platforms;
};

// A handler returning false ends the parse at once, so each one either accepts the event or goes
// through fail. Call want() before the stack changes: it judges the place where the value stands,
// not the container about to be opened.
class ManifestReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    RawManifest manifest;
    // Empty until the first failure; parse_manifest puts it into its own error text.
    std::string error;

    bool null() override { return scalar("null"); }
    bool boolean(bool v) override {
        return scalar(std::string("boolean `") + (v ? "true" : "false") + "`");
    }
    bool number_integer(number_integer_t v) override {
        // Only negative numbers arrive here: a size or a schema is never negative.
        std::string found = "integer `" + std::to_string(v) + "`";
        // A number in a numeric field is reported as an invalid value, not an invalid type: a size
        // of -5 gives "invalid value: integer `-5`, expected u64".
        Want w = want();
        if (w == Want::U32 || w == Want::U64) return fail("invalid value: " + found + ", expected " + want_name(w));
        return scalar(found);
    }
    bool number_unsigned(number_unsigned_t v) override {
        Want w = want();
        // The parser delivers 64 bits, so the narrower range is checked here. A schema of
        // 4294967295 passes this test and 4294967296 is refused.
        if (w == Want::U32 && v > 0xFFFF'FFFFull) {
            return fail("invalid value: integer `" + std::to_string(v) + "`, expected u32");
        }
        if (w == Want::U32 || w == Want::U64) {
            store_number(v);
            return true;
        }
        return scalar("integer `" + std::to_string(v) + "`");
    }
    bool number_float(number_float_t, const string_t& text) override {
        // Fractions and integers too large for 64 bits both land here; neither is converted.
        return scalar("floating point `" + text + "`");
    }
    bool string(string_t& v) override {
        Want w = want();
        if (w == Want::String) {
            store_string(std::move(v));
            return true;
        }
        return scalar("string \"" + v + "\"");
    }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override {
        Want w = want();
        switch (w) {
            case Want::Manifest: return push(Kind::ManifestObj);
            case Want::Platforms: return push(Kind::PlatformsObj);
            case Want::PlatformEntry:
                // The previous entry was moved out when its object closed, so the member must be
                // given a fresh value before it is filled again.
                entry_ = PlatformEntry{};
                return push(Kind::PlatformEntryObj);
            case Want::FileEntry:
                file_ = FileEntry{};
                return push(Kind::FileEntryObj);
            // An ignored object is still tracked on the stack, so its closing event pops its own
            // frame and not that of the record around it.
            case Want::Any: return push(Kind::SkipObj);
            default: return fail(std::string("invalid type: map, expected ") + want_name(w));
        }
    }
    bool key(string_t& k) override {
        Frame& f = stack_.back();
        // Repeats are refused even inside ignored objects, since key() runs for those too. Without
        // this a second value would silently replace the first.
        if (!f.seen.insert(k).second) {
            bool record = f.kind == Kind::ManifestObj || f.kind == Kind::PlatformEntryObj || f.kind == Kind::FileEntryObj;
            return fail(std::string(record ? "duplicate field `" : "duplicate key `") + k + "`");
        }
        f.key = k;
        return true;
    }
    bool end_object() override {
        // The frame is taken off first, so that stack_.back() below is the parent. Its `key` still
        // holds the name under which this object was stored.
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        std::optional<std::string> missing;
        switch (f.kind) {
            case Kind::ManifestObj: missing = first_missing(kManifestFields, f.seen); break;
            case Kind::PlatformEntryObj:
                missing = first_missing(kPlatformFields, f.seen);
                // The parent can only be the platforms object, so its key is the platform name.
                // Repeated names were already refused in key(), so this never overwrites an entry.
                if (!missing) manifest.platforms[stack_.back().key] = std::move(entry_);
                break;
            case Kind::FileEntryObj:
                missing = first_missing(kFileFields, f.seen);
                // Files are only read inside a platform entry, so entry_ is the entry that owns
                // this one and stays open until its own object closes.
                if (!missing) entry_.files.push_back(std::move(file_));
                break;
            default: break;
        }
        if (missing) return fail("missing field `" + *missing + "`");
        return true;
    }
    bool start_array(std::size_t) override {
        Want w = want();
        if (w == Want::Files) return push(Kind::FilesArr);
        if (w == Want::Any) return push(Kind::SkipArr);
        return fail(std::string("invalid type: sequence, expected ") + want_name(w));
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // Syntax errors found by the parser itself arrive here, including text after the closing
        // brace of the manifest.
        if (error.empty()) error = ex.what();
        return false;
    }

private:
    std::vector<Frame> stack_;
    PlatformEntry entry_;  // the platform entry being read (entries never nest)
    FileEntry file_;

    bool fail(std::string text) {
        if (error.empty()) error = std::move(text);
        return false;
    }
    bool push(Kind k) {
        stack_.push_back(Frame{k, {}, {}});
        return true;
    }

    Want want() const {
        // Nothing is open yet, so this is the top-level value and it has to be the manifest
        // object. A top-level array is refused with "invalid type: sequence, expected struct
        // Manifest".
        if (stack_.empty()) return Want::Manifest;
        const Frame& f = stack_.back();
        switch (f.kind) {
            case Kind::ManifestObj: return field_want(kManifestFields, f.key);
            case Kind::PlatformsObj: return Want::PlatformEntry;
            case Kind::PlatformEntryObj: return field_want(kPlatformFields, f.key);
            case Kind::FilesArr: return Want::FileEntry;
            case Kind::FileEntryObj: return field_want(kFileFields, f.key);
            // Within a skipped container everything below is skipped too, at whatever depth.
            default: return Want::Any;
        }
    }

    // A scalar that is not what the place wants (ignored places take anything).
    bool scalar(const std::string& found) {
        Want w = want();
        if (w == Want::Any) return true;
        return fail("invalid type: " + found + ", expected " + want_name(w));
    }

    // Called only when want() asked for a number, so the key is one of the record's numeric
    // fields. That is why each `else` can stand for the remaining one; a new numeric field needs
    // its own test here.
    void store_number(std::uint64_t v) {
        const Frame& f = stack_.back();
        if (f.kind == Kind::ManifestObj) {
            if (f.key == "schema") manifest.schema = v;
            else manifest.serial = v;
        } else if (f.kind == Kind::PlatformEntryObj) {
            if (f.key == "size") entry_.size = v;
            else entry_.unpacked_bytes = v;
        } else {
            file_.size = v;
        }
    }
    // Relies on the same precondition as store_number: want() asked for a string, so the plain
    // `else` branches cover exactly the string fields in the tables.
    void store_string(std::string v) {
        const Frame& f = stack_.back();
        if (f.kind == Kind::ManifestObj) {
            manifest.models_version = std::move(v);
        } else if (f.kind == Kind::PlatformEntryObj) {
            if (f.key == "filename") entry_.filename = std::move(v);
            else entry_.sha256 = std::move(v);
        } else {
            file_.path = std::move(v);
        }
    }
};

// Accepts both letter cases, so code comparing the digest with a computed one has to allow for
// upper case. 64 characters stand for the 32 bytes of a SHA-256 digest.
bool hex_digest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// The same rule guards the archive's entries when they are unpacked.
bool safe_rel_path(std::string_view text) { return feed::tar::safe_rel_path(text); }

std::expected<ParsedManifest, std::string> parse_manifest(std::span<const std::uint8_t> bytes,
                                                          std::string_view platform) {
    ManifestReader reader;
    bool ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader);
    if (!ok || !reader.error.empty()) {
        return std::unexpected("model manifest is not valid JSON: " +
                               (reader.error.empty() ? std::string("unreadable") : reader.error));
    }
    const RawManifest& m = reader.manifest;
    // Schema and version come before the platform lookup, so a manifest for another model set is
    // reported as such and not as a missing platform.
    if (m.schema != 1) {
        return std::unexpected("model manifest schema " + std::to_string(m.schema) + " is newer than this build understands");
    }
    if (m.models_version != MODELS_VERSION) {
        return std::unexpected("model manifest is for '" + m.models_version + "', expected '" +
                               std::string(MODELS_VERSION) + "'");
    }
    auto it = m.platforms.find(std::string(platform));
    if (it == m.platforms.end()) {
        return std::unexpected("model manifest has no entry for platform '" + std::string(platform) + "'");
    }
    const PlatformEntry& e = it->second;
    // Both separators are refused on every system, so the name cannot carry a folder part in
    // either style.
    if (e.filename.empty() || e.filename.find('/') != std::string::npos || e.filename.find('\\') != std::string::npos) {
        return std::unexpected("manifest filename '" + e.filename + "' is not a bare name");
    }
    if (!hex_digest(e.sha256)) return std::unexpected(std::string("manifest sha256 is not a 64-char hex digest"));
    // Zero is refused for the archive size and the unpacked total; a single file in the list may
    // have size 0.
    if (e.size == 0 || e.unpacked_bytes == 0 || e.files.empty()) {
        return std::unexpected(std::string("manifest entry has empty size/unpacked_bytes/files"));
    }
    for (const auto& f : e.files) {
        // The path rule permits one trailing "/" for folder entries, but this list names files, so
        // "a/b" passes and "a/b/" is refused here.
        if (!safe_rel_path(f.path) || f.path.ends_with('/')) {
            return std::unexpected("manifest file path '" + f.path + "' is not a safe relative path");
        }
    }
    return ParsedManifest{m.serial, e};
}

}  // namespace models_heal
