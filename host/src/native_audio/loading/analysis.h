// The dense waveform of a committed source: per channel and per bucket of the timeline the minimum,
// maximum and RMS. Frames arrive from the streamed fill, a sweep thread and a whole-buffer pass;
// each frame is counted once, whichever producer delivers it first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "native_audio/loading/pcm_decode.h"

namespace native_audio {

class Accumulator;
namespace analysis {
std::vector<std::uint8_t> encode_unchanged(std::uint64_t gen, std::uint64_t revision, const Accumulator& acc);
}

struct AnalysisSpec {
  std::uint64_t frames = 0;
  std::uint64_t channels = 0;
  std::uint32_t rate = 0;
  std::uint32_t buckets = 0;
};

// ceil(frames / rate * 200) clamped to [2048, 16384]; 2048 when that cannot be computed.
std::uint32_t analysis_bucket_count(std::uint64_t frames, std::uint32_t rate);

struct AnalysisProgress {
  std::uint64_t gen = 0, revision = 0, frames = 0, covered_frames = 0;
  bool complete = false;
  std::optional<std::string> failed;
  nlohmann::ordered_json to_json() const;
  bool operator==(const AnalysisProgress&) const = default;
};

using ProgressFn = std::function<void(const AnalysisProgress&)>;
using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

class Accumulator {
 public:
  static constexpr std::chrono::milliseconds kNotifyEvery{200};

  Accumulator(AnalysisSpec spec, ProgressFn on_progress, MonoClock clock = {});

  const AnalysisSpec& spec() const { return spec_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

  // Frames [start, start + count) found at `offset` in `planes` (only the first `n` vectors are
  // looked at). Answers how many frames were new.
  std::uint64_t absorb(std::uint64_t start, const std::vector<std::vector<float>>& planes, std::size_t n,
                       std::uint64_t offset, std::uint64_t count, bool from_sweep);
  void set_failed(const std::string& text);
  void maybe_notify(const AnalysisProgress& p, bool force);

  std::uint64_t covered_frames() const;
  std::pair<std::uint64_t, std::uint64_t> absorbed_split() const;  // (fill, sweep)
  std::uint64_t revision() const;
  std::optional<std::string> failure() const;
  // The first gap at or after `cursor`, as [g0, g1); none when everything from the cursor is covered.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> first_gap(std::uint64_t cursor) const;

  // The binary snapshot the web view pulls, or none when `since_revision` is the current one.
  std::optional<std::vector<std::uint8_t>> snapshot(std::uint64_t gen, std::uint64_t since_revision) const;

  std::atomic<std::uint64_t> gen{0};
  std::atomic<bool> current{false};
  std::atomic<bool> cancelled{false};
  std::atomic<std::uint64_t> sweep_bytes{0};

 private:
  friend std::vector<std::uint8_t> analysis::encode_unchanged(std::uint64_t, std::uint64_t, const Accumulator&);
  struct Inner {
    std::vector<float> min, max;
    std::vector<double> sumsq;
    std::vector<std::uint64_t> count;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;  // sorted, disjoint, merged
    std::optional<std::string> failure;
    std::uint64_t covered_frames = 0, revision = 0, fill_frames = 0, sweep_frames = 0;
  };
  std::uint64_t bucket_start(std::uint64_t k) const;
  std::uint64_t bucket_of(std::uint64_t frame) const;

  AnalysisSpec spec_;
  ProgressFn on_progress_;
  MonoClock clock_;
  std::chrono::steady_clock::time_point started_;
  mutable std::mutex mu_;
  Inner in_;
  std::mutex notify_mu_;
  std::chrono::steady_clock::time_point last_notify_;
};
using SharedAccumulator = std::shared_ptr<Accumulator>;

// The published analysis of the committed source: what `native_audio_analysis` answers from.
struct AnalysisSlot {
  std::mutex mu;
  std::optional<std::pair<std::uint64_t, SharedAccumulator>> value;
  void publish(std::uint64_t gen, SharedAccumulator acc) {
    std::lock_guard lock(mu);
    value = std::make_pair(gen, std::move(acc));
  }
  std::optional<std::pair<std::uint64_t, SharedAccumulator>> copy() {
    std::lock_guard lock(mu);
    return value;
  }
};

namespace analysis {

inline constexpr std::size_t kHeaderBytes = 54;

// The 54-byte answer when nothing changed since `revision`.
std::vector<std::uint8_t> encode_unchanged(std::uint64_t gen, std::uint64_t revision, const Accumulator& acc);
// The 54-byte answer for a generation that is not the published one.
std::vector<std::uint8_t> encode_not_current();
// The command's answer from the published (gen, accumulator) pair.
std::vector<std::uint8_t> answer(const std::optional<std::pair<std::uint64_t, SharedAccumulator>>& published,
                                 std::uint64_t gen, std::uint64_t since_revision);

// The key of a streamed source's analysis: the same file version at the same geometry.
struct AnalysisKey {
  std::string etag;
  std::uint64_t file_id = 0, total_length = 0, frames = 0, channels = 0;
  std::uint32_t rate = 0;
  SampleEncoding encoding = SampleEncoding::I16;
  bool operator==(const AnalysisKey&) const = default;
};

// The most recent streamed analyses, so recommitting a file reuses its progress.
class Registry {
 public:
  static constexpr std::size_t kLimit = 8;
  ~Registry();
  // A hit moves the entry to the newest end and answers its accumulator; a miss answers none.
  SharedAccumulator lookup(const AnalysisKey& key);
  // Appends; entries beyond the limit are dropped oldest first and their sweeps cancelled.
  void insert(AnalysisKey key, SharedAccumulator acc);
  bool contains(const Accumulator* acc) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::deque<std::pair<AnalysisKey, SharedAccumulator>> entries_;
};

}  // namespace analysis
}  // namespace native_audio
