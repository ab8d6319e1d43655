// The update feed as this program reads it: "latest.json" names the newest release (`version`,
// `notes`, `pub_date`) and, per platform key, where its archive lies (`url`) and the Base64 text of
// its minisign signature file (`signature`). The feed itself is not signed, so the release's
// signature names its version and platform in its trusted comment, and an archive is installed
// only when that signed text agrees with what the feed offered. Pure; callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::updater {

// A semantic version: MAJOR.MINOR.PATCH, an optional "-" pre-release of dot-separated
// identifiers and an optional "+" build text (ignored in comparisons).
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;
};

// Accepts one leading "v" as feeds often write it; none for anything that is not a version.
std::optional<Version> parse_version(std::string_view text);
// Precedence as semantic versioning orders it: <0, 0 or >0.
int compare(const Version& a, const Version& b);

struct Release {
    std::string version;  // as the feed writes it
    std::string notes;    // "" when the feed has none
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // the signature file's text (decoded from Base64)
    nlohmann::ordered_json raw;     // the whole feed, handed to the page as it came
};

// The release to offer, none when the feed's version is not higher than `current`, or why the
// feed cannot be used. A repeated key anywhere is refused (two readers could see two feeds).
std::expected<std::optional<Release>, std::string> pick_release(std::span<const std::uint8_t> feed_bytes,
                                                               std::string_view current, std::string_view platform);

// Refuses a signed comment that does not name exactly this version and platform: an archive of
// another (older) release or another machine, offered under a feed entry that is not its own.
// scripts/release writes the comment as "sonvex-ornit version:V platform:P file:NAME".
std::expected<void, std::string> check_signed_release(std::string_view trusted_comment, std::string_view version,
                                                      std::string_view platform);

}  // namespace platform::updater
