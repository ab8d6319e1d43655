// The regions cache: rendered regions stored as files under the data directory's cache/regions,
// where the page hands them to a DAW. An identity key owns each file it was given: the same key
// and name rewrite that file, another key gets a numbered variant. Ownership is kept for this run
// only, so files of earlier runs are never rewritten.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "native_export/export_result.h"

namespace native_export {

inline constexpr unsigned kMaxRegionNameVariants = 512;

struct PathTurns;

std::filesystem::path regions_cache_dir(const std::filesystem::path& data_dir);

// Which key owns which region file, and the order in which writes to one file take their turn.
class RegionOwners {
 public:
  // The process-wide table.
  static RegionOwners& global();

  struct Claim {
    std::filesystem::path path;
    bool fresh = false;  // a new file (its descriptor is `fd`), else a rewrite of the key's file
    int fd = -1;
    std::shared_ptr<PathTurns> turns;
    std::uint64_t ticket = 0;
  };

  // Finds the file for (cleaned name, key) in `dir` and takes a place in that file's write queue.
  std::expected<Claim, NativeExportError> claim(const std::filesystem::path& dir, const std::string& cleaned,
                                                const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::filesystem::path, std::string> owners_;
  std::map<std::filesystem::path, std::shared_ptr<PathTurns>> turns_;
};

// Stores the WAV bytes and answers the file's full path (lossy UTF-8).
std::expected<std::string, NativeExportError> write_region_bytes(const std::filesystem::path& data_dir,
                                                                 std::string_view name, std::string_view key,
                                                                 std::span<const std::uint8_t> bytes,
                                                                 RegionOwners& owners = RegionOwners::global());

// The path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string lossy_utf8(const std::string& bytes);

}  // namespace native_export
