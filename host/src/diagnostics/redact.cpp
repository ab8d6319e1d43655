/*
 * Replaces path-like parts of a text with salted references in three passes, each reading the
 * output of the one before. Known roots go first as literal substrings, then runs that begin like
 * an absolute path, then single white-space-separated tokens. The order matters: a replaced root
 * leaves a "root#" reference in the text, and the second pass finds it by its shape and hashes
 * only the path behind it. The free functions hold the scanning rules and keep no text state; the
 * class adds the salt that every reference depends on.
 */
#include "diagnostics/redact.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "diagnostics/utf8.h"

namespace diagnostics::redact {

namespace {

// Characters that end a path run. extend_across_spaces can carry a run over a space or tab, but a
// quote, angle bracket or pipe ends it for good.
bool is_run_delimiter(char c) {
    switch (c) {
        case '\t': case '\n': case '\f': case '\r': case ' ':
        case '"': case '\'': case '<': case '>': case '|':
            return true;
        default:
            return false;
    }
}

bool is_blank_delimiter(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Dots and slashes are absent on purpose of the split: "./a" keeps its dot in the core and still
// has its separator.
bool is_leading_wrapper(char c) {
    switch (c) {
        case '"': case '\'': case '(': case '<': case '[': case '`': case '{':
            return true;
        default:
            return false;
    }
}

// Wider than the leading set by the sentence punctuation, so "a.wav," and "a.wav)." both have the
// core "a.wav".
bool is_trailing_wrapper(char c) {
    switch (c) {
        case '!': case '"': case '\'': case ')': case ',': case '.': case ':':
        case ';': case '>': case '?': case ']': case '`': case '}':
            return true;
        default:
            return false;
    }
}

// Brackets are left out because trim_run_end drops a closing bracket only when it has no partner.
bool is_trailing_punct(char c) {
    return c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?';
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_sep(char c) { return c == '/' || c == '\\'; }

// The character before an absolute path: it must not sit inside a word, and a ":" only counts when
// it does not introduce the "//" of a URL.
bool is_path_start_boundary(std::string_view text, std::size_t p) {
    // Needs p > 0; abs_prefix_len accepts position 0 before it asks here.
    char c = text[p - 1];
    switch (c) {
        case '\t': case '\n': case '\f': case '\r': case ' ': case '"': case '\'':
        case '(': case ',': case ';': case '<': case '=': case '[': case '`': case '{':
            return true;
        case ':':
            return !(p + 1 < text.size() && text[p] == '/' && text[p + 1] == '/');
        default:
            return false;
    }
}

std::size_t next_delimiter(std::string_view text, std::size_t from) {
    // A start beyond the text is clamped, so the result is an index from 0 to text.size() and can
    // be used in substr.
    std::size_t j = std::min(from, text.size());
    while (j < text.size() && !is_run_delimiter(text[j])) ++j;
    return j;
}

// A word names a file when it has a separator, or ends in a short extension after an inner dot.
bool is_path_like(std::string_view core) {
    if (core.find_first_of("/\\") != std::string_view::npos) return true;
    auto dot = core.rfind('.');
    // Neither a leading dot nor a final one makes an extension, so ".env" is a plain word.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == core.size()) return false;
    std::string_view ext = core.substr(dot + 1);
    if (ext.size() > 5) return false;
    bool letter = false;
    for (char c : ext) {
        if (is_ascii_letter(c)) letter = true;
        else if (!is_ascii_digit(c)) return false;
    }
    // One letter is required: "3.14" stays a number, "take.mp3" is a file name.
    return letter;
}

// Compares suffixes after lowering ASCII letters only, so "TAKE.WAV" matches and bytes of other
// scripts stay as they are.
bool has_audio_extension(std::string_view core) {
    static constexpr std::string_view exts[] = {".wav", ".aif", ".aiff", ".flac", ".mp3", ".m4a", ".ogg", ".opus"};
    std::string lowered(core);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::any_of(std::begin(exts), std::end(exts), [&](std::string_view e) { return lowered.ends_with(e); });
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
    std::array<std::uint8_t, 32> out{};
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return out;
}

std::string hmac8(std::string_view salt, std::string_view text) {
    std::string norm(text);
    // Must come before the trimming below, which looks for "/" alone; together they give "C:\a\"
    // and "C:/a" the same digits.
    std::replace(norm.begin(), norm.end(), '\\', '/');
    if (norm.find_first_not_of('/') != std::string::npos) {
        while (!norm.empty() && norm.back() == '/') norm.pop_back();
    }
    // A function-local static is initialised once even when threads arrive together, so
    // sodium_init has run before the first HMAC made here.
    static const int sodium_ready = sodium_init();
    (void)sodium_ready;
    // libsodium hashes keys longer than the 64-byte block first, as HMAC prescribes.
    crypto_auth_hmacsha256_state st;
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(norm.data()), norm.size());
    crypto_auth_hmacsha256_final(&st, mac);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 0; i < 8; ++i) {
        // High half first: a byte 0x3F becomes "3" and then "f".
        out[2 * i] = hex[mac[i] >> 4];
        out[2 * i + 1] = hex[mac[i] & 0xF];
    }
    return out;
}

std::optional<std::size_t> ref_prefix_len(std::string_view text, std::size_t p) {
    // Checked at every position of a text, so the cheap first-character test comes first.
    if (p >= text.size() || (text[p] != 'p' && text[p] != 'r')) return std::nullopt;
    std::string_view rest = text.substr(p);
    // Guards the indexing below: after this, rest[0] to rest[20] exist.
    if (rest.size() < REF_LEN) return std::nullopt;
    if (!rest.starts_with("root#") && !rest.starts_with("path#")) return std::nullopt;
    // Both prefixes are five characters long, so the digits start at index 5. What follows the
    // last digit is not examined; the callers decide what a longer text means.
    for (std::size_t i = 5; i < REF_LEN; ++i)
        if (!is_hex(rest[i])) return std::nullopt;
    return REF_LEN;
}

std::optional<std::size_t> abs_prefix_len(std::string_view text, std::size_t p) {
    if (p >= text.size()) return std::nullopt;
    // Without this test the slash inside "and/or" would start a path.
    if (p > 0 && !is_path_start_boundary(text, p)) return std::nullopt;
    if (text[p] == '/') return 1;
    if (text[p] == '\\' && p + 1 < text.size() && text[p + 1] == '\\') return 2;
    // Takes the drive letter, colon and separator together, so the run for "C:/x" starts at the
    // letter and not at the slash.
    if (is_ascii_letter(text[p]) && p + 2 < text.size() && text[p + 1] == ':' && is_sep(text[p + 2])) return 3;
    return std::nullopt;
}

std::size_t trim_run_end(std::string_view run) {
    std::size_t len = run.size();
    while (len > 0) {
        char c = run[len - 1];
        if (is_trailing_punct(c)) {
            --len;
            continue;
        }
        // Maps a closing bracket to its opener; 0 means an ordinary character, which ends the
        // trimming.
        char open = c == ')' ? '(' : c == ']' ? '[' : c == '}' ? '{' : 0;
        if (!open) break;
        // Counts only what is still kept. In "/a(b))" there are two closers to one opener, so the
        // last goes; then the counts match and "/a(b)" stays.
        std::string_view kept = run.substr(0, len);
        auto closers = std::count(kept.begin(), kept.end(), c);
        auto openers = std::count(kept.begin(), kept.end(), open);
        if (closers <= openers) break;
        --len;
    }
    return len;
}

std::size_t extend_across_spaces(std::string_view text, std::size_t end) {
    const std::size_t n = text.size();
    // e is the last confirmed end and b the place the scan has reached. Plain words move only b,
    // so they join the run only if a path-like word follows: in "/x/My Old Songs/a.wav" the word
    // "Old" is crossed and "Songs/a.wav" moves e to the end.
    std::size_t e = std::min(end, n);
    std::size_t b = e;
    int plain = 0;
    for (;;) {
        std::size_t s = b;
        while (s < n && (text[s] == ' ' || text[s] == '\t')) ++s;
        // Stops at the end of the text or at a delimiter other than space or tab; a run therefore
        // does not cross a line feed.
        if (s == b || s == n) return e;
        std::size_t w1 = next_delimiter(text, s);
        std::string_view word = text.substr(s, w1 - s);
        if (word.empty()) return e;
        if (abs_prefix_len(text, s)) return e;  // that path gets a run of its own
        if (word.find("://") != std::string_view::npos) return e;
        if (ref_prefix_len(word, 0)) return e;
        // Judged without its wrappers, so "(b.txt)," counts as path-like, yet e moves past the
        // whole word and trim_run_end later sorts out the punctuation.
        if (is_path_like(split_wrappers(word).core)) {
            e = w1;
            plain = 0;
        } else {
            // The fifth plain word in a row ends the search; a path-like word sets the count back
            // to zero.
            if (plain == 4) return e;
            ++plain;
        }
        // Comes after e was updated, so a path-like word right before a closing quote still
        // belongs to the run.
        if (w1 < n && !is_blank_delimiter(text[w1])) return e;
        b = w1;
    }
}

// The three views point into the caller's text and join up to the whole token. Leading wrappers
// are taken first, so a token of two quotes is all lead, with an empty core and trail.
Wrapped split_wrappers(std::string_view token) {
    std::size_t a = 0;
    while (a < token.size() && is_leading_wrapper(token[a])) ++a;
    std::size_t z = token.size();
    while (z > a && is_trailing_wrapper(token[z - 1])) --z;
    return {token.substr(0, a), token.substr(a, z - a), token.substr(z)};
}

Redactor::Redactor(std::string salt) : salt_(std::move(salt)) {
    // Ends the process instead of throwing, so no Redactor is ever constructed with an empty salt.
    if (salt_.empty()) {
        std::fputs("redaction salt must be non-empty\n", stderr);
        std::abort();
    }
}

// For one text both kinds of reference carry the same 16 digits; only the prefix differs.
std::string Redactor::path_ref(std::string_view text) const { return "path#" + hmac8(salt_, text); }
std::string Redactor::root_ref(std::string_view text) const { return "root#" + hmac8(salt_, text); }

std::string Redactor::scrub(std::string_view text, const std::vector<std::string>& roots) const {
    std::string pass1 = replace_roots(text, roots);
    std::string pass2 = replace_absolute_runs(pass1);
    return replace_path_tokens(pass2);
}

std::string Redactor::replace_roots(std::string_view text, const std::vector<std::string>& roots) const {
    std::vector<const std::string*> order;
    // An empty root would match at every position without moving pos forward, and the loop below
    // would not end.
    for (const auto& r : roots)
        if (!r.empty()) order.push_back(&r);
    // Longest first, so that "/a/b" is replaced before "/a" can take its beginning; roots of equal
    // length keep the caller's order.
    std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->size() > b->size(); });
    std::string current(text);
    for (const std::string* root : order) {
        if (current.find(*root) == std::string::npos) continue;
        std::string ref = root_ref(*root);
        std::string next;
        std::size_t pos = 0;
        // The search runs over current while references go into next, so a root is not looked for
        // inside its own replacement.
        for (std::size_t hit; (hit = current.find(*root, pos)) != std::string::npos; pos = hit + root->size()) {
            next.append(current, pos, hit - pos);
            next.append(ref);
        }
        next.append(current, pos, std::string::npos);
        current = std::move(next);
    }
    return current;
}

std::string Redactor::replace_absolute_runs(std::string_view text) const {
    const std::size_t n = text.size();
    std::string out;
    out.reserve(n);
    std::size_t p = 0;
    while (p < n) {
        // A reference already followed by more path: hash the tail after the reference.
        if (ref_prefix_len(text, p) && p + REF_LEN < n && is_sep(text[p + REF_LEN])) {
            std::size_t j = next_delimiter(text, p + REF_LEN + 1);
            std::size_t e = extend_across_spaces(text, j);
            // The tail keeps its leading separator: with root "/home/u", the text "/home/u/x.wav"
            // arrives as a reference and "/x.wav", and "/x.wav" is what gets hashed.
            std::string_view tail = text.substr(p + REF_LEN, e - (p + REF_LEN));
            std::size_t core = trim_run_end(tail);
            out.append(text.substr(p, REF_LEN));
            out.append(path_ref(tail.substr(0, core)));
            // Trimmed punctuation is put back as it was, so a sentence around the path keeps its
            // full stop.
            out.append(tail.substr(core));
            p = e;
            continue;
        }
        if (auto prefix = abs_prefix_len(text, p); prefix && p + *prefix < n) {
            std::size_t j = next_delimiter(text, p + *prefix);
            // A slash standing alone, as in "a / b", has nothing behind it and is copied as
            // ordinary text.
            if (j > p + *prefix) {
                std::size_t e = extend_across_spaces(text, j);
                std::string_view run = text.substr(p, e - p);
                std::size_t core = trim_run_end(run);
                out.append(path_ref(run.substr(0, core)));
                out.append(run.substr(core));
                p = e;
                continue;
            }
        }
        std::size_t len = utf8::char_len(text, p);
        out.append(text.substr(p, len));
        p += len;
    }
    return out;
}

std::optional<std::string> Redactor::scrub_path_shaped_tokens(std::string_view token) const {
    auto [lead, core, trail] = split_wrappers(token);
    if (core.empty()) return std::nullopt;
    // Puts the wrappers back around the new core, so quotes and punctuation survive the
    // replacement.
    auto wrap = [&](std::string_view middle) {
        std::string out(lead);
        out.append(middle);
        out.append(trail);
        return out;
    };
    if (ref_prefix_len(core, 0)) {
        if (core.size() == REF_LEN) return std::nullopt;
        // A root and path reference joined by the second pass also arrive here as one core; the
        // second half is then hashed again as text, so the final digits are not those of the bare
        // tail.
        return wrap(std::string(core.substr(0, REF_LEN)) + path_ref(core.substr(REF_LEN)));
    }
    if (auto scheme = core.find("://"); scheme != std::string_view::npos) {
        std::string_view s = core.substr(0, scheme);
        // Setting bit 0x20 folds ASCII capitals to small letters; the length test comes first and
        // makes the four indexes valid.
        bool is_file = scheme == 4 && (s[0] | 0x20) == 'f' && (s[1] | 0x20) == 'i' && (s[2] | 0x20) == 'l' &&
                       (s[3] | 0x20) == 'e';
        // Must return before the separator count, which would otherwise replace any web address
        // with a path.
        if (!is_file) return std::nullopt;
        return wrap(path_ref(core));
    }
    // Two separators are needed, so "and/or" and "1/2" stay while "a/b/c" is replaced.
    if (std::count_if(core.begin(), core.end(), is_sep) >= 2) return wrap(path_ref(core));
    if (has_audio_extension(core)) return wrap(path_ref(core));
    return std::nullopt;
}

std::string Redactor::replace_path_tokens(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    std::size_t p = 0;
    const std::size_t n = text.size();
    while (p < n) {
        auto [cp, len] = utf8::decode(text, p);
        // White space is copied as found, so the spacing and line structure of the text do not
        // change.
        if (utf8::is_white_space(cp)) {
            out.append(text.substr(p, len));
            p += len;
            continue;
        }
        // The character at p is known not to be white space, so the token has at least one
        // character and p moves forward.
        std::size_t start = p;
        while (p < n) {
            auto [c, l] = utf8::decode(text, p);
            if (utf8::is_white_space(c)) break;
            p += l;
        }
        std::string_view token = text.substr(start, p - start);
        if (auto replaced = scrub_path_shaped_tokens(token)) out.append(*replaced);
        else out.append(token);
    }
    return out;
}

}  // namespace diagnostics::redact
