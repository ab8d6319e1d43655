// The history a device back end keeps of what it wrote: where a drop of queued audio may start, and
// the crossfade from what was queued there into the fresh render.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "native_audio/output/output_history.h"

namespace native_audio {
namespace {

// Writes `frames` frames whose left channel is the absolute frame index and right its negative.
void write_indices(OutputHistory& h, std::size_t frames) {
  std::vector<float> buf(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    buf[2 * i] = static_cast<float>(h.written() + i);
    buf[2 * i + 1] = -static_cast<float>(h.written() + i);
  }
  h.write(buf.data(), frames);
}

TEST(OutputHistoryTest, DropPointTable) {
  struct Case {
    const char* what;
    std::size_t capacity, crossfade;
    std::uint64_t written, queued, keep;
    std::optional<std::uint64_t> at;
  };
  const Case cases[] = {
      {"a queue well past what is kept", 1000, 10, 500, 200, 20, 320},
      {"nothing queued", 1000, 10, 500, 0, 20, std::nullopt},
      {"no more queued than is kept", 1000, 10, 500, 20, 20, std::nullopt},
      {"less beyond what is kept than a crossfade", 1000, 10, 500, 29, 20, std::nullopt},
      {"exactly a crossfade beyond what is kept", 1000, 10, 500, 30, 20, 490},
      {"nothing kept", 1000, 10, 500, 100, 0, 400},
      {"more queued than was ever written", 1000, 10, 50, 400, 5, 5},
      {"a drop larger than the history: from its oldest frame", 100, 10, 5000, 400, 20, 4900},
      {"a drop larger than the history, what is kept leaving less than a crossfade", 100, 10, 5000, 400, 395,
       std::nullopt},
      {"the history wrapped many times", 100, 10, 1'000'003, 50, 10, 999'963},
  };
  for (const auto& c : cases) {
    OutputHistory h(2, c.capacity, c.crossfade);
    write_indices(h, static_cast<std::size_t>(c.written));
    EXPECT_EQ(h.drop_point(c.queued, c.keep), c.at) << c.what;
  }
}

// After a drop, the frames written cross from what was written at the same absolute frames before
// into the new ones: first mostly the old, last mostly the new, always between the two; past the
// crossfade the new frames go through untouched, and the history holds what was finally written.
TEST(OutputHistoryTest, ADropCrossesFromTheQueuedFramesIntoTheFreshOnesAcrossTheRingsWrap) {
  struct Case {
    const char* what;
    std::size_t capacity, written, drop_back, first_call, second_call;
  };
  const Case cases[] = {
      {"within the ring", 64, 40, 20, 16, 16},
      {"the crossfade spans the ring's wrap", 64, 70, 12, 16, 16},
      {"the crossfade spans two writes", 64, 100, 30, 3, 20},
  };
  const std::size_t xf = 8;
  for (const auto& c : cases) {
    OutputHistory h(2, c.capacity, xf);
    write_indices(h, c.written);
    const auto at = h.drop_point(c.drop_back, 0);
    ASSERT_EQ(at, c.written - c.drop_back) << c.what;
    h.drop_to(*at);
    ASSERT_EQ(h.written(), *at) << c.what;
    // The fresh render: a constant far from the old values, so the mix shows its weights.
    std::vector<float> out;
    for (const std::size_t n : {c.first_call, c.second_call}) {
      std::vector<float> fresh(n * 2, 10'000.0f);
      for (std::size_t i = 0; i < n; ++i) fresh[2 * i + 1] = -10'000.0f;
      h.write(fresh.data(), n);
      out.insert(out.end(), fresh.begin(), fresh.end());
    }
    double last_weight = 0;
    for (std::size_t i = 0; i < out.size() / 2; ++i) {
      const double old = static_cast<double>(*at + i);
      const double weight = (out[2 * i] - old) / (10'000.0 - old);  // of the fresh frames
      EXPECT_NEAR(out[2 * i + 1], -out[2 * i], 1e-2) << c.what << " frame " << i;
      if (i < xf) {
        EXPECT_GT(weight, last_weight) << c.what << " frame " << i;
        EXPECT_LT(weight, 1.0) << c.what << " frame " << i;
        last_weight = weight;
      } else {
        EXPECT_EQ(out[2 * i], 10'000.0f) << c.what << " frame " << i;
      }
    }
    EXPECT_LT(static_cast<double>(out[0] - static_cast<float>(*at)), 10'000.0 * 0.1) << c.what;
    // What the history now holds at the dropped frames is what was written over them.
    h.drop_to(*at);
    std::vector<float> zeros(2 * xf, 0.0f);
    h.write(zeros.data(), xf);
    EXPECT_NEAR(zeros[0], out[0], std::fabs(out[0]) * 0.05 + 1.0) << c.what;
  }
}

// Without a drop the frames pass through untouched, whatever was dropped before.
TEST(OutputHistoryTest, WritesWithoutADropPassUntouched) {
  OutputHistory h(1, 16, 4);
  std::vector<float> a{1, 2, 3, 4, 5, 6};
  h.write(a.data(), a.size());
  EXPECT_EQ(a, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  h.drop_to(*h.drop_point(6, 0));
  std::vector<float> b{9, 9, 9, 9, 9, 9};
  h.write(b.data(), b.size());
  std::vector<float> c{7, 7, 7};
  h.write(c.data(), c.size());
  EXPECT_EQ(c, (std::vector<float>{7, 7, 7}));
  EXPECT_EQ(h.written(), 9u);
}

}  // namespace
}  // namespace native_audio
