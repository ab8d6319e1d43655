// An in-memory ByteSource for the fill and sweep tests: serves a byte string, records the reads and
// fails them on request.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "native_audio/loading/byte_source.h"

namespace loading_test {

class MemorySource final : public native_audio::ByteSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::expected<std::vector<std::uint8_t>, std::string> read_range(std::uint64_t offset,
                                                                   std::uint64_t length) override {
    std::lock_guard l(mu_);
    reads.emplace_back(offset, length);
    if (!failures.empty()) {
      auto e = failures.front();
      failures.pop_front();
      return std::unexpected(e);
    }
    if (offset + length > bytes_.size()) return std::unexpected(std::string("range fetch failed: past the end"));
    return std::vector<std::uint8_t>(bytes_.begin() + offset, bytes_.begin() + offset + length);
  }

  std::deque<std::string> failures;  // the next reads fail with these texts
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;

 private:
  std::mutex mu_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace loading_test
