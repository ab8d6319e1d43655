/*
 * Drives the per-bucket min, max and rms analysis with synthetic ramps and checks the bytes it
 * hands out. Frames go in through absorb, which raises the revision when it covers something new;
 * snapshot and answer then serialize that state, or report it unchanged when the caller already
 * holds the current revision. Time comes from a clock the test moves by hand, so throttling is
 * exact to the millisecond. The registry cases cover which analyses are kept for reuse and which
 * are cancelled.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "native_audio/loading/analysis.h"

namespace native_audio {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The function from fn() captures this, so the clock has to outlive the accumulator that holds it;
// declaring it first ensures that.
struct FakeClock {
  Clock::time_point t = Clock::time_point{} + 1h;
  MonoClock fn() {
    return [this] { return t; };
  }
};

// Each sample encodes its frame number: even channels hold f * scale and odd ones the negative, so
// an expected minimum or maximum can be worked out from the frame range.
std::vector<std::vector<float>> ramp(std::size_t channels, std::size_t frames, float scale = 1.0f) {
  std::vector<std::vector<float>> v(channels, std::vector<float>(frames));
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t f = 0; f < frames; ++f) v[c][f] = scale * static_cast<float>(f) * (c % 2 ? -1.0f : 1.0f);
  return v;
}

// Copies the bytes because fields may sit unaligned, such as the 64-bit one at offset 44. It reads
// in host byte order and checks no bounds.
template <typename T>
T rd(const std::vector<std::uint8_t>& b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

TEST(AnalysisBuckets, CountRule) {
  // The expected counts fit 200 buckets per second, rounded up and held within 2048 to 16384: 20 s
  // gives 4000, one frame more gives 4001, and 120 s would give 24000 but is capped. A zero rate
  // must not divide, and the largest frame count must not overflow.
  const std::tuple<std::uint64_t, std::uint32_t, std::uint32_t> cases[] = {
      {2 * 48000, 48000, 2048},   {120 * 48000, 48000, 16384}, {20 * 48000, 48000, 4000},
      {20 * 48000 + 1, 48000, 4001}, {0, 48000, 2048}, {100, 0, 2048},
      {UINT64_MAX, 1, 16384},
  };
  for (const auto& [frames, rate, want] : cases) EXPECT_EQ(analysis_bucket_count(frames, rate), want) << frames;
}

TEST(Accumulator, AbsorbCountsEachFrameOnce) {
  Accumulator acc({1000, 2, 1000, 2048}, nullptr);
  const auto planes = ramp(2, 1000);
  // The arguments are the target frame, the planes, the channel count, the offset into the planes,
  // the frame count and a flag. The flag picks the half of absorbed_split that is credited: false
  // the first, true the second.
  EXPECT_EQ(acc.absorb(200, planes, 2, 200, 200, false), 200u);
  const auto rev = acc.revision();
  EXPECT_EQ(acc.absorb(200, planes, 2, 200, 200, false), 0u);
  EXPECT_EQ(acc.revision(), rev);
  // [100, 300) after [200, 400): only [100, 200) is new, and the ranges merge.
  EXPECT_EQ(acc.absorb(100, planes, 2, 100, 200, true), 100u);
  // Gaps are half-open. Searching from 100 starts inside the merged range [100, 400), so the
  // result begins at 400.
  EXPECT_EQ(acc.first_gap(0), std::make_pair(std::uint64_t{0}, std::uint64_t{100}));
  EXPECT_EQ(acc.first_gap(100), std::make_pair(std::uint64_t{400}, std::uint64_t{1000}));
  EXPECT_EQ(acc.absorbed_split(), std::make_pair(std::uint64_t{200}, std::uint64_t{100}));
  // Vectors of unequal length limit the frames to the shortest one.
  Accumulator acc2({1000, 3, 1000, 2048}, nullptr);
  std::vector<std::vector<float>> uneven = {std::vector<float>(1000), std::vector<float>(800), std::vector<float>(900)};
  EXPECT_EQ(acc2.absorb(0, uneven, 3, 0, 1000, true), 800u);
  // Frames beyond the source and offsets past the data are ignored.
  EXPECT_EQ(acc2.absorb(990, uneven, 3, 0, 100, true), 10u);
  EXPECT_EQ(acc2.absorb(0, uneven, 3, 800, 10, true), 0u);
  // Start plus count would wrap past zero here, so a plain end comparison would wrongly accept the
  // range.
  EXPECT_EQ(acc2.absorb(UINT64_MAX - 1, uneven, 3, 0, 10, true), 0u);
}

TEST(Accumulator, NotificationsAreThrottledButCompletionAndFailureAlwaysGoOut) {
  FakeClock clock;
  std::vector<AnalysisProgress> seen;
  Accumulator acc({300, 1, 100, 2048}, [&](const AnalysisProgress& p) { seen.push_back(p); }, clock.fn());
  const auto planes = ramp(1, 300);
  acc.absorb(0, planes, 1, 0, 100, false);
  EXPECT_TRUE(seen.empty());  // generation 0: not the committed source's analysis
  acc.gen = 9;
  // The first absorb under a nonzero generation notifies at once; the throttle interval runs from
  // there.
  acc.absorb(100, planes, 1, 100, 50, false);
  ASSERT_EQ(seen.size(), 1u);
  clock.t += 199ms;
  acc.absorb(150, planes, 1, 150, 50, false);
  EXPECT_EQ(seen.size(), 1u);
  // Exactly 200 ms after the last notification is enough; 199 ms was not.
  clock.t += 1ms;
  acc.absorb(200, planes, 1, 200, 50, false);
  EXPECT_EQ(seen.size(), 2u);
  acc.absorb(250, planes, 1, 250, 50, false);  // the last one completes within 200 ms: forced
  ASSERT_EQ(seen.size(), 3u);
  // Revision 5 counts all five absorbs, including the silent one at generation 0 and the throttled
  // one.
  EXPECT_EQ(seen.back(), (AnalysisProgress{9, 5, 300, 300, true, std::nullopt}));
  EXPECT_EQ(seen.back().to_json().dump(),
            R"({"gen":9,"revision":5,"frames":300,"covered_frames":300,"complete":true,"failed":null})");

  acc.set_failed("first");
  const auto rev = acc.revision();
  // A repeated failure still notifies, taking the count from three to five, but keeps the first
  // text and the revision.
  acc.set_failed("second");
  EXPECT_EQ(acc.revision(), rev);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.back().failed, "first");
}

TEST(Snapshot, LayoutAndValues) {
  Accumulator acc({4096, 2, 48000, 2048}, nullptr);
  const auto planes = ramp(2, 4096, 1.0f / 4096);
  acc.absorb(0, planes, 2, 0, 5, false);  // bucket 0 = frames [0, 2): done; bucket 2 = [4, 6): half
  // The second argument is the revision the caller already has. 999 differs from the current 1, so
  // the full state comes back.
  auto snap = acc.snapshot(77, 999);
  ASSERT_TRUE(snap);
  // A 54-byte header, one bitmap bit per bucket (2048 / 8 = 256 bytes), then three 4-byte floats
  // per bucket and channel.
  ASSERT_EQ(snap->size(), 54u + 256 + 12 * 2048 * 2);  // 49462
  EXPECT_EQ(std::memcmp(snap->data(), "SVXA", 4), 0);
  EXPECT_EQ(rd<std::uint16_t>(*snap, 4), 1);
  EXPECT_EQ(rd<std::uint16_t>(*snap, 6), 0);
  EXPECT_EQ(rd<std::uint64_t>(*snap, 8), 77u);
  EXPECT_EQ(rd<std::uint64_t>(*snap, 16), 1u);
  EXPECT_EQ(rd<std::uint64_t>(*snap, 24), 4096u);
  EXPECT_EQ(rd<std::uint32_t>(*snap, 32), 48000u);
  EXPECT_EQ(rd<std::uint32_t>(*snap, 36), 2u);
  EXPECT_EQ(rd<std::uint32_t>(*snap, 40), 2048u);
  EXPECT_EQ(rd<std::uint64_t>(*snap, 44), 5u);
  EXPECT_EQ(rd<std::uint16_t>(*snap, 52), 0);
  // Bucket i is bit i % 8 of byte i / 8, lowest bit first.
  EXPECT_EQ((*snap)[54], 0b011);  // buckets 0 and 1 done, 2 only half
  const std::size_t arrays = 54 + 256;
  // Channel 0: min, max, rms of bucket 1 (frames 2 and 3).
  const float a = 2.0f / 4096, b = 3.0f / 4096;
  // Each channel stores all its minima, then all its maxima, then all its rms values, so the same
  // bucket recurs 2048 floats further on.
  EXPECT_FLOAT_EQ(rd<float>(*snap, arrays + 4 * 1), a);
  EXPECT_FLOAT_EQ(rd<float>(*snap, arrays + 4 * (2048 + 1)), b);
  EXPECT_FLOAT_EQ(rd<float>(*snap, arrays + 4 * (4096 + 1)), std::sqrt((a * a + b * b) / 2));
  // Channel 1 is negated: its maximum of bucket 1 is -a; an empty cell reads 0.
  const std::size_t ch1 = arrays + 12 * 2048;
  EXPECT_FLOAT_EQ(rd<float>(*snap, ch1 + 4 * (2048 + 1)), -a);
  EXPECT_EQ(rd<float>(*snap, ch1 + 4 * 100), 0.0f);

  // Revision 1 is current, so there is nothing to send.
  EXPECT_FALSE(acc.snapshot(77, 1));
}

TEST(Snapshot, ReplyShapes) {
  auto acc = std::make_shared<Accumulator>(AnalysisSpec{100, 1, 100, 2048}, nullptr);
  const auto none = analysis::answer(std::nullopt, 5, 0);
  ASSERT_EQ(none.size(), 54u);
  EXPECT_EQ(std::memcmp(none.data(), "SVXA\x01\x00", 6), 0);
  EXPECT_TRUE(std::all_of(none.begin() + 6, none.end(), [](std::uint8_t b) { return b == 0; }));
  // An analysis published for generation 4 is no answer to a request for 5, and the reply equals
  // the one for no analysis.
  EXPECT_EQ(analysis::answer(std::make_pair(std::uint64_t{4}, acc), 5, 0), none);

  const auto published = std::make_optional(std::make_pair(std::uint64_t{5}, acc));
  // Fresh analysis, revision 0: asking since 0 is unchanged; anything else gets the full state.
  auto same = analysis::answer(published, 5, 0);
  ASSERT_EQ(same.size(), 54u);
  // The flags at offset 6 combine: 1 complete, 2 failed, 4 unchanged. A complete and unchanged
  // reply therefore reads 5.
  EXPECT_EQ(rd<std::uint16_t>(same, 6), 4);
  auto full = analysis::answer(published, 5, 3);
  EXPECT_EQ(full.size(), 54u + 256 + 12 * 2048);
  EXPECT_EQ(rd<std::uint64_t>(full, 16), 0u);
  EXPECT_EQ(full[54], 0);

  // Complete: fewer frames than buckets, and empty buckets are never done.
  acc->absorb(0, ramp(1, 100), 1, 0, 100, true);
  full = analysis::answer(published, 5, 0);
  EXPECT_EQ(rd<std::uint16_t>(full, 6), 1);
  std::size_t done = 0;
  for (std::size_t i = 0; i < 256; ++i) done += std::popcount(full[54 + i]);
  // Each of the 100 frames falls in a bucket of its own; the other 1948 buckets hold no frame and
  // their bits stay clear.
  EXPECT_EQ(done, 100u);
  auto unchanged = analysis::answer(published, 5, acc->revision());
  EXPECT_EQ(rd<std::uint16_t>(unchanged, 6), 5);
  EXPECT_EQ(rd<std::uint64_t>(unchanged, 16), acc->revision());
  EXPECT_EQ(rd<std::uint64_t>(unchanged, 44), 100u);

  // A failure text: flag 1 set, its bytes after the header, the bitmap after them.
  const std::string fifty(50, 'x');
  acc->set_failed(fifty);
  full = analysis::answer(published, 5, 0);
  // Failing does not clear completeness: 1 + 2 = 3.
  EXPECT_EQ(rd<std::uint16_t>(full, 6), 3);
  EXPECT_EQ(rd<std::uint16_t>(full, 52), 50);
  EXPECT_EQ(std::string(full.begin() + 54, full.begin() + 104), fifty);
  EXPECT_EQ(full.size(), 104u + 256 + 12 * 2048);
  // An unchanged reply is the bare header, so its text length is 0 even though a failure is
  // stored.
  EXPECT_EQ(rd<std::uint16_t>(analysis::answer(published, 5, acc->revision()), 52), 0);
}

TEST(Snapshot, LongFailureTextIsCutOnACharacterBoundary) {
  Accumulator acc({10, 1, 10, 2048}, nullptr);
  std::string text(65534, 'a');
  text += "\xE2\x82\xAC";  // a three-byte character straddling the 65535-byte limit
  acc.set_failed(text);
  auto snap = acc.snapshot(1, 0);
  ASSERT_TRUE(snap);
  // The length field has 16 bits. Cutting at 65535 would keep one byte of the three-byte
  // character, so the cut moves back to 65534.
  EXPECT_EQ(rd<std::uint16_t>(*snap, 52), 65534);
  EXPECT_EQ((*snap)[54 + 65533], 'a');
}

TEST(Registry, ReusesAndEvictsOldest) {
  analysis::Registry reg;
  std::vector<SharedAccumulator> accs;
  // Keys differ only in their second field, so each i names a separate analysis.
  auto key = [](int i) { return analysis::AnalysisKey{"\"t\"", static_cast<std::uint64_t>(i), 10, 10, 1, 48000}; };
  for (int i = 0; i < 8; ++i) {
    accs.push_back(std::make_shared<Accumulator>(AnalysisSpec{10, 1, 48000, 2048}, nullptr));
    reg.insert(key(i), accs.back());
  }
  EXPECT_EQ(reg.lookup(key(0)), accs[0]);  // now the newest
  auto other = key(3);
  other.encoding = SampleEncoding::F32;
  // The encoding is part of the key: equal values elsewhere do not make a match.
  EXPECT_EQ(reg.lookup(other), nullptr);
  accs.push_back(std::make_shared<Accumulator>(AnalysisSpec{10, 1, 48000, 2048}, nullptr));
  // The ninth entry exceeds the eight kept. The lookup moved key 0 to the newest place, which
  // leaves key 1 to be evicted and cancelled; accs still holds it, so its flag can be read.
  reg.insert(key(8), accs.back());
  EXPECT_EQ(reg.size(), 8u);
  EXPECT_TRUE(accs[1]->cancelled);  // the oldest after the lookup
  EXPECT_FALSE(accs[0]->cancelled);
  EXPECT_EQ(reg.lookup(key(1)), nullptr);
}

}  // namespace
}  // namespace native_audio
