/*
 * Looks up files of the built-in page by request path and unpacks them with zlib. find_asset
 * returns a table entry and decompress_asset inflates it into a new buffer on each call; nothing
 * is cached.
 */
#include "app/embedded_assets.h"

#include <zlib.h>

namespace app {

std::span<const EmbeddedAsset> asset_table() {
    return {generated::kAssets, generated::kAssetCount};
}

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view request_path) {
    auto cut = request_path.find_first_of("?#");
    if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
    // Tested after the cut, so "/?v=1" has become "/" and also gives the index page.
    if (request_path.empty() || request_path == "/") request_path = "/index.html";
    for (const auto& a : table) {
        if (request_path == a.path) return &a;
    }
    return nullptr;
}

std::expected<std::vector<std::uint8_t>, std::string> decompress_asset(const EmbeddedAsset& asset) {
    std::vector<std::uint8_t> out(asset.size);
    z_stream zs{};
    // 16 + MAX_WBITS: expect a gzip header rather than a bare zlib stream.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected(std::string("inflateInit2 failed"));
    zs.next_in = const_cast<Bytef*>(asset.gz);
    zs.avail_in = static_cast<uInt>(asset.gz_size);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    // One call has to finish the stream, which works because input and output are both given
    // whole.
    int rc = inflate(&zs, Z_FINISH);
    std::size_t produced = out.size() - zs.avail_out;
    inflateEnd(&zs);
    // Both tests are needed: a file shorter than recorded ends properly but with too few bytes,
    // while a longer one fills the buffer before the stream ends.
    if (rc != Z_STREAM_END || produced != asset.size) {
        return std::unexpected(std::string("asset ") + asset.path + " is corrupt in the table");
    }
    return out;
}

}  // namespace app
