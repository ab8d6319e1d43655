// The signed manifest of the model feed: its JSON form, read with a SAX handler so that a
// repeated key is refused and sizes are taken only as unsigned integers (never converted from a
// negative, fractional or oversized number), and the checks a manifest must pass before anything
// is downloaded on its word. The serial is a rising number inside the signed data: the heal keeps
// the highest it accepted and refuses an older manifest replayed to it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "feed/platform_key.h"

namespace models_heal {

struct FileEntry {
    std::string path;
    std::uint64_t size = 0;
};

struct PlatformEntry {
    std::string filename;
    std::uint64_t size = 0;
    std::string sha256;
    std::uint64_t unpacked_bytes = 0;
    std::vector<FileEntry> files;
};

struct ParsedManifest {
    std::uint64_t serial = 0;
    PlatformEntry entry;  // the entry of this build's platform, validated
};

// Reads and validates the manifest's bytes; the platform is this build's unless a test names one.
std::expected<ParsedManifest, std::string> parse_manifest(std::span<const std::uint8_t> bytes,
                                                          std::string_view platform = feed::PLATFORM_KEY);

// A relative, "/"-separated path without empty, "." or ".." pieces, backslashes, NUL or a drive
// prefix; one trailing "/" (a folder entry) is allowed.
bool safe_rel_path(std::string_view text);

}  // namespace models_heal
