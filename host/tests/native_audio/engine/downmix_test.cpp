#include <gtest/gtest.h>

#include "native_audio/engine/downmix.h"
#include "native_audio/engine/engine_messages.h"

namespace native_audio {
namespace {

using SP = SpeakerPosition;
using Rows = std::vector<std::vector<float>>;

Positions P(std::initializer_list<int> codes) {
  Positions p;
  for (int c : codes) p.push_back(static_cast<SP>(c));
  return p;
}

Rows rows_of(const Downmix& m) {
  Rows r(m.outputs(), std::vector<float>(m.inputs()));
  for (std::size_t o = 0; o < m.outputs(); ++o)
    for (std::size_t i = 0; i < m.inputs(); ++i) r[o][i] = m.at(o, i);
  return r;
}

constexpr float H = kMinus3dB;

TEST(Downmix, DefaultRule) {
  struct Case {
    std::size_t in, out;
    Rows expect;
  };
  const std::vector<Case> cases = {
      {1, 1, {{1}}},
      {2, 6, {{1, 0}, {0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
      {1, 2, {{1}, {1}}},
      {2, 1, {{0.5f, 0.5f}}},
      {4, 1, {{0.25f, 0.25f, 0.25f, 0.25f}}},
      {4, 2, {{0.5f, 0, 0.5f, 0}, {0, 0.5f, 0, 0.5f}}},
      {6, 1, {{H, H, 1, 0, 0.5f, 0.5f}}},
      {6, 2, {{1, 0, H, 0, H, 0}, {0, 1, H, 0, 0, H}}},
      {3, 2, {{1, 0, 0}, {0, 1, 0}}},
      {6, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_of(Downmix::make_default(c.in, c.out)), c.expect) << c.in << "->" << c.out;
}

TEST(Downmix, StereoFoldOfKnownLayouts) {
  // 5.1 without a declaration folds by its standard order.
  auto six = layout::known_layout_stereo_fold(SourceLayout::absent(), 6);
  ASSERT_TRUE(six);
  EXPECT_EQ(rows_of(*six), (Rows{{1, 0, H, kLfeFold, H, 0}, {0, 1, H, kLfeFold, 0, H}}));
  // Plain quad has no known fold (the default rule applies instead).
  EXPECT_FALSE(layout::known_layout_stereo_fold(SourceLayout::absent(), 4));
  // Seven channels: the back centre reaches both fronts, the sides their own side.
  auto seven = layout::known_layout_stereo_fold(SourceLayout::absent(), 7);
  ASSERT_TRUE(seven);
  EXPECT_EQ(rows_of(*seven), (Rows{{1, 0, H, kLfeFold, H, H, 0}, {0, 1, H, kLfeFold, H, 0, H}}));
  EXPECT_FALSE(layout::known_layout_stereo_fold(SourceLayout::refused(), 6));
  EXPECT_FALSE(layout::known_layout_stereo_fold(SourceLayout::absent(), 2));
}

TEST(Downmix, CascadeCases) {
  // 7.1 source on a 5.1 device: back and side lefts share the device back left.
  auto m = layout::cascade_matrix(P({0, 1, 2, 3, 4, 5, 6, 7}), P({0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(m.at(4, 4), H);
  EXPECT_EQ(m.at(4, 6), H);
  EXPECT_EQ(m.at(5, 5), H);
  EXPECT_EQ(m.at(5, 7), H);
  EXPECT_EQ(m.at(2, 2), 1.0f);
  EXPECT_EQ(m.at(3, 3), 1.0f);
  // 5.1 source on 7.1: backs at full gain on the back pair, sides silent.
  auto w = layout::cascade_matrix(P({0, 1, 2, 3, 4, 5}), P({0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(w.at(4, 4), 1.0f);
  EXPECT_EQ(w.at(5, 5), 1.0f);
  for (std::size_t c = 0; c < 6; ++c) {
    EXPECT_EQ(w.at(6, c), 0.0f);
    EXPECT_EQ(w.at(7, c), 0.0f);
  }
  // No front pair on the device: all zero.
  EXPECT_EQ(rows_of(layout::cascade_matrix(P({0, 1}), P({2, 3}))), (Rows{{0, 0}, {0, 0}}));
  // A left-of-centre channel on a device without centre.
  auto flc = layout::cascade_matrix(P({9}), P({0, 1}));
  EXPECT_FLOAT_EQ(flc.at(0, 0), 1.2071067f);
  EXPECT_EQ(flc.at(1, 0), kMinus3dBSquared);
}

TEST(Downmix, VoiceAndMonitorMatrices) {
  // Preferred pair (2, 3) on a 4-channel device without surround.
  const ResolvedOutput pair23 = layout::resolve_output(std::nullopt, false, 2, 3, 4);
  auto v = layout::build_voice_matrices(SourceLayout::absent(), 2, std::nullopt, 4, pair23);
  EXPECT_EQ(rows_of(v.voice_out), (Rows{{0, 0}, {0, 0}, {1, 0}, {0, 1}}));
  // One-channel device.
  const ResolvedOutput mono = layout::resolve_output(std::nullopt, false, 0, 1, 1);
  auto vm = layout::build_voice_matrices(SourceLayout::absent(), 2, std::nullopt, 1, mono);
  EXPECT_EQ(rows_of(vm.voice_in), (Rows{{0.5f, 0.5f}, {0, 0}}));
  EXPECT_EQ(rows_of(vm.voice_out), (Rows{{1, 0}}));
  EXPECT_EQ(rows_of(layout::build_monitor_matrix_resolved(SourceLayout::absent(), 2, std::nullopt, 1, mono)),
            (Rows{{0.5f, 0.5f}}));
  // 5.1 source on a 5.1 device with surround: the cascade carries every channel to its speaker.
  const Positions dev = P({0, 1, 2, 3, 4, 5});
  const ResolvedOutput sur = layout::resolve_output(dev, true, 0, 1, 6);
  auto mon = layout::build_monitor_matrix_resolved(SourceLayout::absent(), 6, dev, 6, sur);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(mon.at(i, i), 1.0f) << i;
  auto vs = layout::build_voice_matrices(SourceLayout::absent(), 6, dev, 6, sur);
  EXPECT_EQ(vs.voice_in.outputs(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(vs.voice_out.at(i, i), 1.0f) << i;
  // Stereo source on a surround device: the default stereo rule on the front pair entries.
  auto st = layout::build_voice_matrices(SourceLayout::absent(), 2, dev, 6, sur);
  EXPECT_EQ(st.voice_in.at(0, 0), 1.0f);
  EXPECT_EQ(st.voice_in.at(1, 1), 1.0f);
  EXPECT_EQ(st.voice_in.at(2, 0), 0.0f);
  // A refused layout always takes the default rule on the front pair, also with surround.
  auto refused = layout::build_monitor_matrix_resolved(SourceLayout::refused(), 6, dev, 6, sur);
  EXPECT_EQ(refused.at(0, 0), 1.0f);
  EXPECT_EQ(refused.at(0, 2), H);
  EXPECT_EQ(refused.at(2, 2), 0.0f);
}

TEST(Downmix, FoldMarksAudibleChannels) {
  auto four = MonitorMatrices::fold(4);
  EXPECT_EQ(four.audible, (std::vector<std::uint8_t>{1, 1, 1, 1}));
  auto three = MonitorMatrices::fold(3);  // 3.0 folds its centre into both sides
  EXPECT_EQ(three.audible, (std::vector<std::uint8_t>{1, 1, 1}));
  auto nine = MonitorMatrices::fold(9);  // beyond the known orders: first two channels only
  EXPECT_EQ(nine.audible[2], 0);
  EXPECT_EQ(nine.audible[0], 1);
}

}  // namespace
}  // namespace native_audio
