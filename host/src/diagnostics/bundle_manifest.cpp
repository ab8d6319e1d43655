/*
 * Builds the manifest text and works out the facts that go into it. IncludedFile::from_contents,
 * scan_launch_ids and health_figures turn log contents and the health snapshot into plain values;
 * build_manifest_json then lays these out in a fixed order. The functions work only on their
 * arguments and read no files, so the caller gathers the input first. Variable strings pass
 * through append_string, which keeps the hand-made JSON well formed.
 */
#include "diagnostics/bundle_manifest.h"

#include "diagnostics/redact.h"
#include "diagnostics/utf8.h"

namespace diagnostics::bundle {

namespace {

// Backslash and double quote, and every control character as \u00XX, so a value with a line
// feed or a NUL (an os version, a file name) still gives a valid manifest.
void append_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        // Unsigned, because where char is signed a UTF-8 byte such as 0xC3 would be negative and
        // pass for a control character.
        auto c = static_cast<unsigned char>(ch);
        if (ch == '\\' || ch == '"') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c < 0x20) {
            out.append("\\u00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        } else {
            // Bytes from 0x80 up are copied unchecked, so the output is valid UTF-8 only if the
            // text was.
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

std::string json_string(std::string_view text) {
    std::string out;
    append_string(out, text);
    return out;
}

// write appends one item to the string, so the caller decides on quoting and escaping; no items
// give "[]".
template <class Items, class Write>
std::string inline_array(const Items& items, Write write) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out.push_back(',');
        first = false;
        write(out, item);
    }
    out.push_back(']');
    return out;
}

std::string hex_digest(std::string_view content) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // Two digits per byte with leading zeros kept, so 0x0A gives "0a" and the length is always 64.
    for (std::uint8_t b : redact::sha256(content)) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
    }
    return out;
}

// Anything but a non-negative integer counts as 0: a missing key, -1, "12" and 3.0 alike.
std::uint64_t count_of(const nlohmann::json& d, const char* key) {
    if (!d.is_object()) return 0;
    auto it = d.find(key);
    if (it == d.end()) return 0;
    // Tested before the signed case, since is_number_integer is true for unsigned numbers too and
    // a value above INT64_MAX would not survive the signed read.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return 0;
}

}  // namespace

IncludedFile IncludedFile::from_contents(std::string entry_name, std::string_view content) {
    return IncludedFile{std::move(entry_name), content.size(), hex_digest(content)};
}

std::string build_manifest_json(const ManifestMeta& m, const std::vector<IncludedFile>& included) {
    auto append_quoted = [](std::string& out, const std::string& s) { append_string(out, s); };
    // Writes without escaping, which suits only EXCLUDED, whose constants hold no quote, backslash
    // or control character.
    auto append_fixed = [](std::string& out, std::string_view s) { out.append("\"").append(s).append("\""); };
    std::vector<std::string> lines;
    lines.push_back("{");
    // value must already be JSON text. The comma is always added, so the object's last member
    // cannot go through here; "excluded" is pushed directly for that reason.
    auto member = [&](std::string_view key, const std::string& value) {
        lines.push_back("  \"" + std::string(key) + "\": " + value + ",");
    };
    member("schema_version", "1");
    member("exported_at", json_string(m.exported_at));
    member("app_version", json_string(m.app_version));
    member("build_variant", json_string(m.build_variant));
    member("updater_channel", json_string(m.updater_channel));
    member("platform", "{\"os\": " + json_string(m.os) + ", \"os_version\": " + json_string(m.os_version) +
                           ", \"arch\": " + json_string(m.arch) + "}");
    member("device", "{\"device\": " + json_string(m.device) + ", \"gpu_class\": " + json_string(m.gpu_class) + "}");
    member("launches", "{\"included\": " + inline_array(m.launches, append_quoted) +
                           ", \"selected\": " + json_string(m.selected) + "}");
    member("aggregates", "{\"files_indexed\": " + std::to_string(m.files_indexed) +
                             ", \"fts5_rows\": " + std::to_string(m.fts5_rows) + "}");
    member("diagnostics_health", "{\"dropped_events\": " + std::to_string(m.dropped_events) +
                                     ", \"degraded_reason\": " +
                                     (m.degraded_reason ? json_string(*m.degraded_reason) : std::string("null")) + "}");
    member("redaction", std::string("{\"scheme\": \"hmac-sha256/8\", \"salt_present\": ") +
                            (m.salt_present ? "true" : "false") + "}");
    // All files form one element of lines with its own line breaks inside. With no files it is
    // empty and leaves a blank line between the brackets, which is still valid JSON.
    std::string files;
    for (const auto& f : included) {
        if (!files.empty()) files.append(",\n");
        files.append("    {\"path\":" + json_string(f.path) + ",\"bytes\":" + std::to_string(f.bytes) +
                     ",\"sha256\":\"" + f.sha256 + "\"}");
    }
    lines.push_back("  \"included_files\": [");
    lines.push_back(files);
    lines.push_back("  ],");
    lines.push_back("  \"excluded\": " + inline_array(EXCLUDED, append_fixed));
    lines.push_back("}");

    std::string out;
    for (const auto& line : lines) {
        // Tests out and not the line, so an empty files element still gets its line break; the
        // first line is "{", so out is empty only once. The text ends without a line feed.
        if (!out.empty()) out.push_back('\n');
        out.append(line);
    }
    return out;
}

std::vector<std::string> scan_launch_ids(std::string_view log, std::string_view this_run) {
    std::vector<std::string> ids;
    auto add = [&ids](std::string_view id) {
        for (const auto& known : ids) {
            if (known == id) return;
        }
        ids.emplace_back(id);
    };
    // Ids are copied into the manifest byte for byte, so text that is not UTF-8 would spoil it.
    if (utf8::is_valid(log)) {
        constexpr std::string_view key = "\"launch_id\":\"";
        std::size_t pos = 0;
        // The limit counts distinct ids, because add drops repeats. Reading starts at the top, so
        // the earliest 20 are kept, and this run's id can make 21.
        while (pos < log.size() && ids.size() < MAX_SCANNED_LAUNCHES) {
            std::size_t end = log.find('\n', pos);
            std::string_view line = log.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
            // A last line without a line feed moves pos to the end, which stops the loop.
            pos = end == std::string_view::npos ? log.size() : end + 1;
            if (line.ends_with('\r')) line.remove_suffix(1);
            // The key is matched as Event::to_json_line writes it, without a space after the
            // colon. A quote inside a message is escaped there, so message text cannot pass for
            // the key.
            std::size_t at = line.find(key);
            if (at == std::string_view::npos) continue;
            std::string_view rest = line.substr(at + key.size());
            std::size_t close = rest.find('"');
            // A line cut off inside the id has no closing quote and is skipped, so no partial id
            // is listed.
            if (close == std::string_view::npos) continue;
            add(rest.substr(0, close));
        }
    }
    add(this_run);
    return ids;
}

nlohmann::json unreachable_health() { return nlohmann::json{{"unreachable", true}}; }

HealthFigures health_figures(const nlohmann::json& snapshot) {
    // contains must come first: the const operator[] may not be used with an absent key. The
    // reference avoids copying the snapshot.
    const nlohmann::json& d = snapshot.is_object() && snapshot.contains("data") ? snapshot["data"] : snapshot;
    HealthFigures out;
    out.files_indexed = count_of(d, "audio_files_count");
    out.fts5_rows = count_of(d, "fts5_row_count");
    // The unreachable object has none of these members, so it yields zeros and "unknown".
    if (d.is_object()) {
        if (auto it = d.find("device"); it != d.end() && it->is_string()) out.device = it->get<std::string>();
    }
    return out;
}

}  // namespace diagnostics::bundle
