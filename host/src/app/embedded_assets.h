// The web front end compiled into the program: each file of the built page, gzip-compressed,
// looked up by its URL path. Nothing outside this table is ever served to the web view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

struct EmbeddedAsset {
    const char* path;            // "/index.html", "/fonts/…"
    const char* mime;            // Content-Type to serve it with
    const unsigned char* gz;     // gzip member holding the file
    std::size_t gz_size;
    std::size_t size;            // decompressed size
};

namespace generated {
extern const EmbeddedAsset kAssets[];
extern const std::size_t kAssetCount;
extern const char* const kConfigJson;
extern const char* const kPermissionsJson;
// The default window icon: 32 x 32 pixels, RGBA, rows top to bottom.
extern const unsigned char kWindowIconRgba[4096];
}  // namespace generated

std::span<const EmbeddedAsset> asset_table();

// The entry for a request path: "/" means "/index.html"; a query or fragment is ignored.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view request_path);

std::expected<std::vector<std::uint8_t>, std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace app
