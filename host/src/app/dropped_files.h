// Files the user dropped on the window from another program. The page hears their paths, and may
// read the bytes of exactly those files (a sound from outside the library to search by): a page
// in a browser gets the dropped files and nothing else, and so does ours.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace app {

class Application;

// The latest drop's paths. Any thread.
class DroppedFiles {
public:
    void replace(std::vector<std::string> paths);
    bool holds(const std::string& path) const;

private:
    mutable std::mutex mu_;
    std::vector<std::string> paths_;
};

// The application's record of drops, made on first use.
std::shared_ptr<DroppedFiles> dropped_files(Application& app);

// As large as the search service takes an uploaded example.
inline constexpr std::uint64_t kMaxDroppedFileBytes = 512ull * 1024 * 1024;

// The bytes of `path`, a file of the latest drop. Refused when the path was not dropped, is not a
// regular file (links followed), is larger than `max_bytes`, or cannot be read.
std::expected<std::vector<std::uint8_t>, std::string> read_dropped_file(const DroppedFiles& dropped,
                                                                         const std::string& path,
                                                                         std::uint64_t max_bytes = kMaxDroppedFileBytes);

}  // namespace app
