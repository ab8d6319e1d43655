/*
 * Decompresses a gzip file piece by piece through zlib, treating members that follow one another
 * as a single stream. open prepares the descriptor and decoder, and each read carries on from the
 * state the last one left, including input not yet consumed.
 */
#include "feed/gzip_reader.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace feed {

namespace {
constexpr std::size_t kInputBuffer = 1'048'576;
}

struct GzipReader::State {
    int fd = -1;
    z_stream zs{};
    bool zs_ready = false;
    std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kInputBuffer);
    bool file_end = false;
    bool in_member = false;
    bool members = false;  // at least one member ended
    bool done = false;

    // Also cleans up when open fails halfway: inflateEnd runs only after a successful
    // inflateInit2.
    ~State() {
        if (zs_ready) inflateEnd(&zs);
        if (fd >= 0) ::close(fd);
    }
};

GzipReader::GzipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipReader::GzipReader(GzipReader&&) noexcept = default;
GzipReader& GzipReader::operator=(GzipReader&&) noexcept = default;
GzipReader::~GzipReader() = default;

std::expected<GzipReader, std::string> GzipReader::open(const std::filesystem::path& path) {
    auto s = std::make_unique<State>();
    s->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s->fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // 16 + window bits: gzip framing only, with its CRC and length checked at each member's end.
    if (inflateInit2(&s->zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected(std::string("could not start gzip decoder"));
    s->zs_ready = true;
    return GzipReader(std::move(s));
}

std::expected<std::size_t, std::string> GzipReader::read(std::span<std::uint8_t> out) {
    State& s = *state_;
    if (s.done || out.empty()) return 0;
    s.zs.next_out = out.data();
    // zlib counts in uInt, so one call hands out at most 1 GiB; the caller gets the rest by
    // calling again.
    s.zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
    const uInt wanted = s.zs.avail_out;
    while (s.zs.avail_out > 0) {
        if (s.zs.avail_in == 0 && !s.file_end) {
            ssize_t n;
            do {
                n = ::read(s.fd, s.in.data(), s.in.size());
            } while (n < 0 && errno == EINTR);
            if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
            if (n == 0) s.file_end = true;
            s.zs.next_in = s.in.data();
            s.zs.avail_in = static_cast<uInt>(n);
        }
        if (!s.in_member) {
            if (s.zs.avail_in == 0 && s.file_end) {
                if (!s.members) return std::unexpected(std::string("empty file, not in gzip format"));
                s.done = true;
                break;
            }
            // Resets the decoder for the next member but leaves next_in and avail_in alone, so
            // input already buffered behind the previous member is not lost.
            inflateReset(&s.zs);
            s.in_member = true;
        }
        // A member's trailer follows all its data, so running out of input before Z_STREAM_END
        // means the file was cut.
        if (s.zs.avail_in == 0 && s.file_end) return std::unexpected(std::string("unexpected end of compressed data"));
        int rc = inflate(&s.zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            s.in_member = false;
            s.members = true;
            continue;
        }
        // Z_BUF_ERROR with no input left only asks for more, which the next turn reads.
        if (rc == Z_OK || (rc == Z_BUF_ERROR && s.zs.avail_in == 0)) continue;
        return std::unexpected(s.zs.msg ? std::string(s.zs.msg) : "gzip decoder error " + std::to_string(rc));
    }
    return static_cast<std::size_t>(wanted - s.zs.avail_out);
}

}  // namespace feed
