/*
 * Reduces a source's float samples to min, max and RMS per time bucket and channel, while tracking
 * which frame ranges have been counted. Blocks may arrive in any order and overlap: absorb counts
 * just the uncovered parts, bumps a revision and reports progress. A reader asks through answer
 * with a generation and the last revision it saw, and gets a full binary snapshot, a header saying
 * nothing changed, or one saying the generation is not current. One mutex guards the accumulated
 * data and a second one the notification timing. The registry keeps a bounded set of accumulators
 * by recent use and flags those it drops as cancelled.
 */
#include "native_audio/loading/analysis.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace native_audio {
namespace {

using u128 = unsigned __int128;

// Clamps to UINT64_MAX instead of wrapping, so a huge start plus a length cannot come out as a
// small end position.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

void put(std::vector<std::uint8_t>& out, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}
// Appends the raw object bytes, so T alone fixes the field width; callers name it explicitly to
// keep the layout independent of the argument's type.
template <typename T>
void put_le(std::vector<std::uint8_t>& out, T v) {
  static_assert(std::endian::native == std::endian::little, "snapshot writer assumes a little-endian host");
  put(out, &v, sizeof v);
}

// Everything up to (and including) covered frames; the caller adds the text length and the rest.
void put_header(std::vector<std::uint8_t>& out, std::uint16_t flags, std::uint64_t gen, std::uint64_t revision,
                const AnalysisSpec& spec, std::uint64_t covered) {
  // The length 4 leaves out the literal's terminating zero. The fields up to covered take 52
  // bytes, and the text length that callers append brings the fixed part to 54.
  put(out, "SVXA", 4);
  put_le<std::uint16_t>(out, 1);
  put_le<std::uint16_t>(out, flags);
  put_le<std::uint64_t>(out, gen);
  put_le<std::uint64_t>(out, revision);
  put_le<std::uint64_t>(out, spec.frames);
  put_le<std::uint32_t>(out, spec.rate);
  put_le<std::uint32_t>(out, static_cast<std::uint32_t>(spec.channels));
  put_le<std::uint32_t>(out, spec.buckets);
  put_le<std::uint64_t>(out, covered);
}

// The longest prefix of at most 65535 bytes that does not split a UTF-8 sequence.
std::size_t text_cut(const std::string& s) {
  // 65535 is the largest length the 16-bit text length field can hold. If a three-byte character
  // starts at byte 65534, s[65535] is a continuation byte, so n steps back to 65534 and the whole
  // character is dropped.
  std::size_t n = std::min<std::size_t>(s.size(), 65535);
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

// Aims at 200 buckets per second, held between 2048 and 16384. 30 s at 48000 Hz is 1440000 frames
// and gives 6000 buckets; anything up to 10.24 s gets the minimum and anything from 81.92 s the
// maximum. A zero rate or an empty source also gets 2048.
std::uint32_t analysis_bucket_count(std::uint64_t frames, std::uint32_t rate) {
  if (rate == 0) return 2048;
  const double v = std::ceil(static_cast<double>(frames) / static_cast<double>(rate) * 200.0);
  if (!std::isfinite(v) || v <= 0.0 || !std::isnormal(v)) return 2048;
  const double limited = std::min(v, 4294967295.0);
  return static_cast<std::uint32_t>(std::clamp(limited, 2048.0, 16384.0));
}

nlohmann::ordered_json AnalysisProgress::to_json() const {
  nlohmann::ordered_json j;
  j["gen"] = gen;
  j["revision"] = revision;
  j["frames"] = frames;
  j["covered_frames"] = covered_frames;
  j["complete"] = complete;
  // The key is present even without a failure, holding null.
  j["failed"] = failed ? nlohmann::ordered_json(*failed) : nlohmann::ordered_json(nullptr);
  return j;
}

Accumulator::Accumulator(AnalysisSpec spec, ProgressFn on_progress, MonoClock clock)
    : spec_(spec), on_progress_(std::move(on_progress)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  started_ = clock_();
  // Backdating by one interval lets the first unforced notification through at once.
  last_notify_ = started_ - kNotifyEvery;
  // Cells are laid out channel by channel: bucket k of channel c sits at k + c * buckets. A count
  // of zero marks a cell whose other values mean nothing yet.
  const std::size_t cells = static_cast<std::size_t>(spec_.buckets) * static_cast<std::size_t>(spec_.channels);
  in_.min.assign(cells, 0.0f);
  in_.max.assign(cells, 0.0f);
  in_.sumsq.assign(cells, 0.0);
  in_.count.assign(cells, 0);
}

// Buckets start at floor(k * frames / buckets): 10 frames in 4 buckets start at 0, 2, 5 and 7, and
// k = 4 gives the end, 10. The 128-bit product keeps large frame counts from overflowing.
std::uint64_t Accumulator::bucket_start(std::uint64_t k) const {
  if (spec_.buckets == 0) return 0;
  return static_cast<std::uint64_t>(static_cast<u128>(k) * spec_.frames / spec_.buckets);
}

// Inverse of bucket_start; needs at least one bucket. The division only estimates, since both
// directions round down: with 10 frames in 4 buckets, frame 2 gives 0, yet bucket 1 starts at 2,
// so the second loop moves k up. With fewer frames than buckets the loops also step past empty
// buckets.
std::uint64_t Accumulator::bucket_of(std::uint64_t frame) const {
  const std::uint64_t b = spec_.buckets;
  std::uint64_t k = spec_.frames ? static_cast<std::uint64_t>(static_cast<u128>(frame) * b / spec_.frames) : 0;
  k = std::min(k, b - 1);
  while (k > 0 && bucket_start(k) > frame) --k;
  while (k + 1 < b && bucket_start(k + 1) <= frame) ++k;
  return k;
}

// Takes up to m frames from offset o of the planes as source frames from s on, and returns how
// many were new. Frames counted before are skipped, so repeating a block changes nothing and sends
// no notification. from_sweep only picks which of the two origin counters grows.
std::uint64_t Accumulator::absorb(std::uint64_t s, const std::vector<std::vector<float>>& planes, std::size_t n,
                                  std::uint64_t o, std::uint64_t m, bool from_sweep) {
  n = std::min(n, planes.size());
  if (n == 0 || m == 0 || spec_.buckets == 0) return 0;
  const std::size_t used = static_cast<std::size_t>(std::min<std::uint64_t>(n, spec_.channels));
  std::uint64_t avail = UINT64_MAX;
  // The shortest plane limits the block, so no channel is read past its end.
  for (std::size_t i = 0; i < n; ++i) avail = std::min<std::uint64_t>(avail, planes[i].size());
  if (avail <= o) return 0;
  const std::uint64_t take = std::min(avail - o, m);
  const std::uint64_t end = std::min(spec_.frames, sat_add(s, take));
  if (end <= s) return 0;

  AnalysisProgress p;
  std::uint64_t added = 0;
  {
    std::lock_guard lock(mu_);
    // Gaps of [s, end) not yet covered.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
    // First range ending after s; ranges that end at or before s cannot overlap the block.
    auto it = std::upper_bound(in_.covered.begin(), in_.covered.end(), s,
                               [](std::uint64_t v, const auto& r) { return v < r.second; });
    std::uint64_t cursor = s;
    for (; it != in_.covered.end() && it->first < end && cursor < end; ++it) {
      // With [100, 200) covered, a block [50, 250) yields the gaps [50, 100) and [200, 250), so
      // 100 frames are added.
      if (cursor < it->first) gaps.emplace_back(cursor, it->first);
      cursor = std::max(cursor, it->second);
    }
    if (cursor < end) gaps.emplace_back(cursor, end);
    if (gaps.empty()) return 0;

    const std::uint64_t B = spec_.buckets;
    for (const auto& [g0, g1] : gaps) {
      added += g1 - g0;
      // g1 is exclusive, so the last bucket is looked up from the frame before it.
      const std::uint64_t k0 = bucket_of(g0), k1 = bucket_of(g1 - 1);
      for (std::uint64_t k = k0; k <= k1; ++k) {
        const std::uint64_t lo = std::max(g0, bucket_start(k)), hi = std::min(g1, bucket_start(k + 1));
        // A bucket can be empty when there are fewer frames than buckets.
        if (hi <= lo) continue;
        for (std::size_t c = 0; c < used; ++c) {
          const std::size_t cell = static_cast<std::size_t>(k + c * B);
          // An untouched cell starts from infinities rather than its stored zeros; otherwise a
          // bucket of purely negative samples would report a maximum of 0.
          float mn = in_.count[cell] ? in_.min[cell] : std::numeric_limits<float>::infinity();
          float mx = in_.count[cell] ? in_.max[cell] : -std::numeric_limits<float>::infinity();
          double sq = in_.count[cell] ? in_.sumsq[cell] : 0.0;
          // lo is a source frame; subtracting s and adding o turns it into an index into the
          // plane.
          const float* src = planes[c].data() + (lo - s + o);
          for (std::uint64_t i = 0; i < hi - lo; ++i) {
            const float x = src[i];
            mn = std::min(mn, x);
            mx = std::max(mx, x);
            sq += static_cast<double>(x) * static_cast<double>(x);
          }
          in_.min[cell] = mn;
          in_.max[cell] = mx;
          in_.sumsq[cell] = sq;
          in_.count[cell] += hi - lo;
        }
      }
    }
    // Merge [s, end) into the covered list: what was not covered in it is covered now.
    auto first = std::lower_bound(in_.covered.begin(), in_.covered.end(), s,
                                  [](const auto& r, std::uint64_t v) { return r.second < v; });
    // Ranges that merely touch the block are joined too, which keeps the list sorted, disjoint and
    // without adjacent neighbours, as the binary searches need.
    auto last = first;
    std::uint64_t lo = s, hi = end;
    while (last != in_.covered.end() && last->first <= end) {
      lo = std::min(lo, last->first);
      hi = std::max(hi, last->second);
      ++last;
    }
    first = in_.covered.erase(first, last);
    in_.covered.insert(first, {lo, hi});

    (from_sweep ? in_.sweep_frames : in_.fill_frames) += added;
    in_.covered_frames += added;
    in_.revision += 1;
    // The progress is copied under the lock and sent after its release, so the callback runs
    // without holding the data mutex. Completion bypasses the rate limit.
    p = {gen.load(std::memory_order_acquire), in_.revision, spec_.frames, in_.covered_frames,
         in_.covered_frames >= spec_.frames, std::nullopt};
  }
  maybe_notify(p, p.complete);
  return added;
}

// The first failure text is kept. Later calls leave text and revision alone but still notify, with
// the first text.
void Accumulator::set_failed(const std::string& text) {
  AnalysisProgress p;
  {
    std::lock_guard lock(mu_);
    if (!in_.failure) {
      in_.failure = text;
      in_.revision += 1;
    }
    p = {gen.load(std::memory_order_acquire), in_.revision, spec_.frames, in_.covered_frames,
         in_.covered_frames >= spec_.frames, in_.failure};
  }
  maybe_notify(p, true);
}

// Unforced updates inside the interval are dropped, not queued; a later one carries the newer
// totals. Generation 0 returns before the timestamp changes, so it does not use up the interval.
void Accumulator::maybe_notify(const AnalysisProgress& p, bool force) {
  if (p.gen == 0) return;  // not the committed source's analysis
  {
    std::lock_guard lock(notify_mu_);
    const auto now = clock_();
    if (!force && now - last_notify_ < kNotifyEvery) return;
    last_notify_ = now;
  }
  if (on_progress_) on_progress_(p);
}

std::uint64_t Accumulator::covered_frames() const {
  std::lock_guard lock(mu_);
  return in_.covered_frames;
}

std::pair<std::uint64_t, std::uint64_t> Accumulator::absorbed_split() const {
  std::lock_guard lock(mu_);
  return {in_.fill_frames, in_.sweep_frames};
}

std::uint64_t Accumulator::revision() const {
  std::lock_guard lock(mu_);
  return in_.revision;
}

std::optional<std::string> Accumulator::failure() const {
  std::lock_guard lock(mu_);
  return in_.failure;
}

// Returns the first uncovered range at or after cursor, without wrapping to earlier gaps. With [0,
// 100) and [300, 400) covered, cursor 50 gives [100, 300).
std::optional<std::pair<std::uint64_t, std::uint64_t>> Accumulator::first_gap(std::uint64_t cursor) const {
  std::lock_guard lock(mu_);
  const std::uint64_t F = spec_.frames;
  auto it = std::upper_bound(in_.covered.begin(), in_.covered.end(), cursor,
                             [](std::uint64_t v, const auto& r) { return v < r.second; });
  for (; it != in_.covered.end(); ++it) {
    if (it->first > cursor) return std::make_pair(cursor, std::min(it->first, F));
    cursor = std::max(cursor, it->second);
  }
  if (cursor < F) return std::make_pair(cursor, F);
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> Accumulator::snapshot(std::uint64_t gen_asked,
                                                               std::uint64_t since_revision) const {
  std::lock_guard lock(mu_);
  // Just equality counts as unchanged; any other revision, even a higher one, gets the full data.
  if (in_.revision == since_revision) return std::nullopt;
  const std::uint64_t B = spec_.buckets, C = spec_.channels, F = spec_.frames;
  const std::size_t L = in_.failure ? text_cut(*in_.failure) : 0;
  std::vector<std::uint8_t> out;
  out.reserve(analysis::kHeaderBytes + L + (B + 7) / 8 + 12 * B * C);
  // Bit 1 means every frame is covered, bit 2 that a failure is recorded; encode_unchanged adds 4
  // for unchanged.
  const std::uint16_t flags = static_cast<std::uint16_t>((in_.covered_frames >= F ? 1 : 0) | (in_.failure ? 2 : 0));
  put_header(out, flags, gen_asked, in_.revision, spec_, in_.covered_frames);
  put_le<std::uint16_t>(out, static_cast<std::uint16_t>(L));
  if (L) put(out, in_.failure->data(), L);
  std::vector<std::uint8_t> bitmap((B + 7) / 8, 0);
  // A bit is set once its bucket is fully counted, lowest bit first: bucket 10 is bit 2 of byte 1.
  // Channel 0 can stand for the rest because absorb fills it with every block it counts.
  for (std::uint64_t k = 0; k < B && C > 0; ++k) {
    const std::uint64_t span = bucket_start(k + 1) - bucket_start(k);
    if (span > 0 && in_.count[k] >= span) bitmap[k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
  }
  put(out, bitmap.data(), bitmap.size());
  // Each channel writes all its minima, then all maxima, then all RMS values; cells without
  // samples are written as 0.
  for (std::uint64_t c = 0; c < C; ++c) {
    const std::size_t base = static_cast<std::size_t>(c * B);
    for (std::uint64_t k = 0; k < B; ++k) put_le<float>(out, in_.count[base + k] ? in_.min[base + k] : 0.0f);
    for (std::uint64_t k = 0; k < B; ++k) put_le<float>(out, in_.count[base + k] ? in_.max[base + k] : 0.0f);
    for (std::uint64_t k = 0; k < B; ++k) {
      const std::uint64_t n = in_.count[base + k];
      put_le<float>(out, n ? static_cast<float>(std::sqrt(in_.sumsq[base + k] / static_cast<double>(n))) : 0.0f);
    }
  }
  return out;
}

namespace analysis {

// Echoes the revision the caller passed instead of rereading it. If frames were absorbed since
// snapshot compared revisions, the next request with this number still differs and gets the full
// data.
std::vector<std::uint8_t> encode_unchanged(std::uint64_t gen, std::uint64_t revision, const Accumulator& acc) {
  std::uint64_t covered;
  bool failed;
  {
    std::lock_guard lock(acc.mu_);
    covered = acc.in_.covered_frames;
    failed = acc.in_.failure.has_value();
  }
  const std::uint16_t flags =
      static_cast<std::uint16_t>(4 | (covered >= acc.spec().frames ? 1 : 0) | (failed ? 2 : 0));
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderBytes);
  put_header(out, flags, gen, revision, acc.spec(), covered);
  put_le<std::uint16_t>(out, 0);
  return out;
}

std::vector<std::uint8_t> encode_not_current() {
  std::vector<std::uint8_t> out(kHeaderBytes, 0);
  std::memcpy(out.data(), "SVXA", 4);
  // Low byte of the little-endian version field; everything after it stays zero, including flags
  // and generation.
  out[4] = 1;
  return out;
}

std::vector<std::uint8_t> answer(const std::optional<std::pair<std::uint64_t, SharedAccumulator>>& published,
                                 std::uint64_t gen, std::uint64_t since_revision) {
  if (!published || !published->second || published->first != gen) return encode_not_current();
  if (auto snap = published->second->snapshot(gen, since_revision)) return std::move(*snap);
  return encode_unchanged(gen, since_revision, *published->second);
}

Registry::~Registry() {
  // Other holders may keep an accumulator beyond the registry, so the flag tells them its work is
  // no longer wanted.
  for (auto& [k, acc] : entries_) acc->cancelled.store(true, std::memory_order_release);
}

// A hit moves the entry to the back, making the front the least recently used one that insert
// evicts. The registry takes no lock, so callers must serialize even lookups.
SharedAccumulator Registry::lookup(const AnalysisKey& key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      auto entry = std::move(*it);
      entries_.erase(it);
      entries_.push_back(std::move(entry));
      return entries_.back().second;
    }
  }
  return nullptr;
}

void Registry::insert(AnalysisKey key, SharedAccumulator acc) {
  entries_.emplace_back(std::move(key), std::move(acc));
  while (entries_.size() > kLimit) {
    entries_.front().second->cancelled.store(true, std::memory_order_release);
    entries_.pop_front();
  }
}

// Compares by address and leaves the order of use untouched.
bool Registry::contains(const Accumulator* acc) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.second.get() == acc; });
}

}  // namespace analysis
}  // namespace native_audio
