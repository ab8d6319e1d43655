// Fetching from a signed feed: small files held in memory with a byte cap and time limits, and a
// large archive downloaded to a file with reuse of a complete earlier download, resumption of a
// partial one (Range plus If-Range with the stored entity tag), size and SHA-256 checks,
// cancellation and progress reports. Every call blocks the calling thread (the heal thread, or
// the updater's) until it ends. Errors are texts for the user.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "feed/http_get.h"

namespace feed {

inline constexpr std::size_t SMALL_FETCH_CAP = 5'242'880;  // 5 MiB
inline constexpr std::size_t READ_PIECE = 1'048'576;       // 1 MiB

// GET of a small file (a manifest or a signature) into memory. The cancel flag, when given, is
// honoured in every wait.
std::expected<std::vector<std::uint8_t>, std::string> fetch_small(Net& net, const std::string& url,
                                                                   const std::atomic<bool>* cancel = nullptr);

struct DownloadTarget {
    std::string url;
    std::filesystem::path dest;
    std::string sha256;  // as the manifest gives it; compared with the lower-case digest text
    std::uint64_t size = 0;
};

struct AttemptComplete {};
struct AttemptFailed {
    std::string message;  // the download file and its entity tag stay for a later resume
};
struct AttemptRestart {
    std::string message;  // the partial file is worthless
};
struct AttemptCancelled {};
using AttemptOutcome = std::variant<AttemptComplete, AttemptFailed, AttemptRestart, AttemptCancelled>;

// Called with the number of bytes the download file holds so far, resumed bytes included.
using Progress = std::function<void(std::uint64_t)>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const std::uint8_t> bytes);
    std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Two lower-case hex digits per byte.
std::string hex(std::span<const std::uint8_t> bytes);

// dest with ".etag" appended to its file name: the entity tag kept between attempts and runs.
std::filesystem::path etag_sidecar(const std::filesystem::path& dest);
// The stored entity tag, trimmed; none when missing, unreadable or not UTF-8.
std::optional<std::string> read_etag(const std::filesystem::path& etag_file);

// Downloads target.url into target.dest until it holds exactly target.size bytes with the
// expected digest. Starts over once when the partial file proves worthless.
std::expected<void, std::string> download_archive(Net& net, const DownloadTarget& target,
                                                  const std::atomic<bool>& cancel, const Progress& progress);

// One attempt, with the resume decision made by download_archive.
AttemptOutcome download_once(Net& net, const DownloadTarget& target, bool resume, std::uint64_t existing,
                             const std::optional<std::string>& etag, const std::filesystem::path& etag_file,
                             const std::atomic<bool>& cancel, const Progress& progress, Sha256& hasher);

}  // namespace feed
