// Path redaction: replaces everything in a text that looks like a path with a salted reference
// ("path#" and 16 hex digits), so two records about one file stay recognisable without carrying
// the user's folder or file names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace diagnostics::redact {

// Length of a reference: "path#" or "root#" followed by 16 hex digits.
inline constexpr std::size_t REF_LEN = 21;

// First 8 bytes of HMAC-SHA256(salt, normalised text) as 16 lowercase hex digits. Backslashes
// become "/" and trailing "/" are removed (unless the text is only "/").
std::string hmac8(std::string_view salt, std::string_view text);

// SHA-256 of bytes.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// 21 when text at p starts with "root#" or "path#" and 16 hex digits (either case), else none.
std::optional<std::size_t> ref_prefix_len(std::string_view text, std::size_t p);

// Length of an absolute path prefix at p ("/" 1, "\\\\" 2, drive letter + ":" + separator 3),
// only when the character before p is a path-start boundary.
std::optional<std::size_t> abs_prefix_len(std::string_view text, std::size_t p);

// Length of the kept part of a run once trailing punctuation and unbalanced closers are dropped.
std::size_t trim_run_end(std::string_view run);

// Extends a path run that ended at `end` across spaces to a later path-like word (crossing at
// most four plain words); answers the new end.
std::size_t extend_across_spaces(std::string_view text, std::size_t end);

struct Wrapped {
    std::string_view lead;
    std::string_view core;
    std::string_view trail;
};
// Splits leading and trailing wrapper characters (quotes, brackets, punctuation) off a token.
Wrapped split_wrappers(std::string_view token);

class Redactor {
public:
    // The salt must not be empty.
    explicit Redactor(std::string salt);

    // The three redaction passes: known roots, absolute path runs, path-shaped tokens.
    std::string scrub(std::string_view text, const std::vector<std::string>& roots) const;
    // "path#" + hmac8(salt, text).
    std::string path_ref(std::string_view text) const;
    // "root#" + hmac8(salt, text).
    std::string root_ref(std::string_view text) const;
    // The replacement for one whitespace-free token, or none to keep it.
    std::optional<std::string> scrub_path_shaped_tokens(std::string_view token) const;

    const std::string& salt() const { return salt_; }

private:
    std::string replace_roots(std::string_view text, const std::vector<std::string>& roots) const;
    std::string replace_absolute_runs(std::string_view text) const;
    std::string replace_path_tokens(std::string_view text) const;

    std::string salt_;
};

}  // namespace diagnostics::redact
