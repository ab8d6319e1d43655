/*
 * Keeps the paths of the latest drop and reads the bytes of a file only if its path is among them.
 * The list lives in a DroppedFiles object registered with the application's states and is guarded
 * by its mutex. The lock covers just the lookup, so a new drop does not wait for a long read.
 */
#include "app/dropped_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <sys/stat.h>

#include "app/application.h"

namespace app {

void DroppedFiles::replace(std::vector<std::string> paths) {
    std::lock_guard lock(mu_);
    // The old list is replaced, not extended: paths of an earlier drop can no longer be read.
    paths_ = std::move(paths);
}

bool DroppedFiles::holds(const std::string& path) const {
    std::lock_guard lock(mu_);
    // Compares the text exactly, so another spelling of the same file, such as one with "/./" in
    // it, does not match.
    return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
}

std::shared_ptr<DroppedFiles> dropped_files(Application& app) {
    // Registering keeps the first instance, so two first uses at once share one.
    if (auto s = app.states().get<DroppedFiles>()) return s;
    app.states().manage(std::make_shared<DroppedFiles>());
    // Asks again and does not return the object just made, because another thread may have
    // registered its own first.
    return app.states().get<DroppedFiles>();
}

std::expected<std::vector<std::uint8_t>, std::string> read_dropped_file(const DroppedFiles& dropped,
                                                                         const std::string& path,
                                                                         std::uint64_t max_bytes) {
    // Comes before any file access, so a path outside the drop learns nothing about whether the
    // file exists.
    if (!dropped.holds(path)) return std::unexpected("`" + path + "` was not dropped on the window");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected("cannot read `" + path + "`: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected("`" + path + "` is not a file");
    // A file of exactly `max_bytes` is accepted. The default limit of 536870912 bytes shows as 512
    // MB in the message.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return std::unexpected("`" + path + "` is larger than " + std::to_string(max_bytes / (1024 * 1024)) + " MB");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot open `" + path + "`: " + std::strerror(errno));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that grew while being read is refused rather than answered cut short or oversized.
    if (in.bad() || bytes.size() > max_bytes) return std::unexpected("cannot read `" + path + "` whole");
    return bytes;
}

}  // namespace app
