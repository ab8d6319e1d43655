// A gzip file read as one decompressed stream: the file is read through a 1 MiB buffer and every
// member of a multi-member file is decompressed in turn (as gzip itself does). Used to unpack the
// signed archives of the feeds; it never holds more than its two buffers in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace feed {

class GzipReader {
public:
    // The system's error text when the file cannot be opened.
    static std::expected<GzipReader, std::string> open(const std::filesystem::path& path);
    GzipReader(GzipReader&&) noexcept;
    GzipReader& operator=(GzipReader&&) noexcept;
    ~GzipReader();

    // Up to out.size() decompressed bytes; 0 only at the end of the last member. A damaged stream,
    // a file cut inside a member, or bytes after a member that do not start another are errors.
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out);

private:
    struct State;
    explicit GzipReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace feed
