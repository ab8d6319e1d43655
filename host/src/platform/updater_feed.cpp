/*
 * Decides whether a feed offers something newer and whether a signature belongs to that offer. The
 * feed's bytes are parsed twice, first to refuse repeated keys and then into a document, from
 * which the version is read and compared with the running one before the rest is looked at. What
 * survives becomes a release with its signature text already decoded. The later signature check
 * uses the same version parser and comparison, so both steps agree on what counts as the same
 * version. Nothing is kept between calls.
 */
#include "platform/updater_feed.h"

#include <set>

#include "feed/minisign.h"

namespace platform::updater {

namespace {

using Json = nlohmann::ordered_json;

// ASCII digits only, whatever the locale; empty text is not a number.
bool digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A numeric part: digits without a leading zero, small enough for 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
    // Nineteen digits at most: 9999999999999999999 lies below 2^64, about 1.8e19, so the sum below
    // cannot overflow. A lone "0" passes, "01" does not.
    if (!digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return v;
}

// Empty text fails too, which is how "1.0.0-" and "1.0.0-a..b" are refused.
bool identifier_chars(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Keeps empty parts, so callers can refuse them: "1..2" gives "1", "" and "2", and empty text
// gives one empty part. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        std::size_t at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

// Finds a repeated key in any object, which the DOM parser would silently collapse.
class DuplicateKeys final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::string repeated;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        // One set of keys per open object, innermost last. The same key in a nested or
        // neighbouring object is therefore no repeat.
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        // Returning false stops the parser at once, with the key kept for the message.
        if (!keys_.back().insert(k).second) {
            repeated = k;
            return false;
        }
        return true;
    }
    bool end_object() override {
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    std::vector<std::set<std::string>> keys_;
};

// Three outcomes: the text, none for a missing or null member, and an error for any other type.
// Callers test the outer result first, then the inner one.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& feed, const char* key) {
    auto it = feed.find(key);
    if (it == feed.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::unexpected(std::string("the update feed's `") + key + "` is not text");
    return it->get<std::string>();
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    // Build text is cut off first because it may itself hold a dash: "1.2.3+a-b" is a plain
    // release, and looking for the dash first would make it a pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto part : split(text.substr(plus + 1), '.')) {
            if (!identifier_chars(part)) return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    Version v;
    // Only the first dash separates, so "1.0.0-rc-1.2" has the identifiers "rc-1" and "2".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto part : split(text.substr(dash + 1), '.')) {
            // An all-digit identifier must also be a proper number, so "rc.01" is refused; the
            // comparison relies on there being no leading zeros.
            if (!identifier_chars(part) || (digits(part) && !number(part))) return std::nullopt;
            v.pre.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

int compare(const Version& a, const Version& b) {
    // The first part that differs decides, compared as numbers: 1.10.0 is above 1.9.5 because 10 >
    // 9.
    for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
        if (x != y) return x < y ? -1 : 1;
    }
    // A pre-release comes before its release.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const std::string &x = a.pre[i], &y = b.pre[i];
        if (x == y) continue;
        bool xn = digits(x), yn = digits(y);
        // For "rc.2" and "rc.10" the shorter "2" comes first, where plain text order would put
        // "10" before it.
        if (xn && yn) {
            // Equal-length digit strings without leading zeros order as numbers.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            return x < y ? -1 : 1;
        }
        if (xn != yn) return xn ? -1 : 1;  // numbers before words
        return x < y ? -1 : 1;
    }
    // All shared identifiers are equal, so the longer list is the higher one: "rc" comes before
    // "rc.1".
    if (a.pre.size() == b.pre.size()) return 0;
    return a.pre.size() < b.pre.size() ? -1 : 1;
}

std::expected<std::optional<Release>, std::string> pick_release(std::span<const std::uint8_t> feed_bytes,
                                                               std::string_view current, std::string_view platform) {
    DuplicateKeys dup;
    // Must come before the document is built, as that keeps just one value for a repeated key and
    // leaves no trace of the other.
    if (!nlohmann::json::sax_parse(feed_bytes.begin(), feed_bytes.end(), &dup)) {
        if (!dup.repeated.empty()) return std::unexpected("the update feed repeats the key `" + dup.repeated + "`");
        return std::unexpected(std::string("the update feed is not valid JSON"));
    }
    // Exceptions are off; a failed parse would yield a discarded value, which the object test
    // below refuses too.
    Json feed = Json::parse(feed_bytes.begin(), feed_bytes.end(), nullptr, false);
    if (!feed.is_object()) return std::unexpected(std::string("the update feed is not a JSON object"));

    auto version_text = optional_text(feed, "version");
    if (!version_text) return std::unexpected(version_text.error());
    if (!*version_text) return std::unexpected(std::string("the update feed names no version"));
    auto offered = parse_version(**version_text);
    if (!offered) return std::unexpected("the update feed's version '" + **version_text + "' is not a version");
    auto running = parse_version(current);
    if (!running) return std::unexpected("this build's version '" + std::string(current) + "' is not a version");
    // An equal or older version ends here, before notes, date and platforms are read, so faults in
    // those do not matter to a build that is up to date. Build text does not count: 1.2.0+5 is not
    // newer than 1.2.0.
    if (compare(*offered, *running) <= 0) return std::nullopt;

    auto notes = optional_text(feed, "notes");
    if (!notes) return std::unexpected(notes.error());
    auto date = optional_text(feed, "pub_date");
    if (!date) return std::unexpected(date.error());

    auto platforms = feed.find("platforms");
    if (platforms == feed.end() || !platforms->is_object()) {
        return std::unexpected(std::string("the update feed has no `platforms` object"));
    }
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end()) {
        return std::unexpected("the update feed offers " + **version_text + " but has no release for " +
                               std::string(platform));
    }
    const std::string where = "the update feed's release for " + std::string(platform);
    if (!entry->is_object()) return std::unexpected(where + " is not an object");
    auto url = entry->find("url");
    if (url == entry->end() || !url->is_string() || url->get<std::string>().empty()) {
        return std::unexpected(where + " has no `url`");
    }
    auto signature = entry->find("signature");
    if (signature == entry->end() || !signature->is_string()) return std::unexpected(where + " has no `signature`");
    // Only the Base64 layer is checked and removed here; the signature text inside is parsed when
    // a verifier is started for the release.
    auto sig_bytes = feed::base64_decode_strict(signature->get<std::string>());
    if (!sig_bytes) return std::unexpected(where + " has a signature that is not Base64");

    Release r;
    r.version = **version_text;
    r.notes = notes->value_or("");
    r.pub_date = *date;
    r.url = url->get<std::string>();
    r.signature.assign(sig_bytes->begin(), sig_bytes->end());
    // Moved last, because `url` and the other iterators point into the feed.
    r.raw = std::move(feed);
    return r;
}

std::expected<void, std::string> check_signed_release(std::string_view trusted_comment, std::string_view version,
                                                      std::string_view platform) {
    std::optional<std::string_view> signed_version, signed_platform;
    // Words are found by their prefix, in any order, and other words are ignored. The text after
    // the prefix is taken whole: "version:1.2.0" gives "1.2.0".
    for (auto word : split(trusted_comment, ' ')) {
        if (word.starts_with("version:")) signed_version = word.substr(8);
        if (word.starts_with("platform:")) signed_platform = word.substr(9);
    }
    if (!signed_version || !signed_platform) {
        return std::unexpected(std::string("the update's signature does not name its version and platform — refusing it"));
    }
    // Compared as versions, not as text, so a signed "1.2.0" matches an offered "v1.2.0"; the
    // platform must match letter for letter.
    auto a = parse_version(*signed_version), b = parse_version(version);
    if (!a || !b || compare(*a, *b) != 0) {
        return std::unexpected("the update's signature is for version " + std::string(*signed_version) +
                               ", not the offered " + std::string(version) + " — refusing it");
    }
    if (*signed_platform != platform) {
        return std::unexpected("the update's signature is for " + std::string(*signed_platform) + ", not " +
                               std::string(platform) + " — refusing it");
    }
    return {};
}

}  // namespace platform::updater
