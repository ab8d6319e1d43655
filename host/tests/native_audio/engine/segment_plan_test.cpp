/*
 * Checks how a source is cut into segments, counted in source and in device frames, and how the
 * table of those segments behaves. The plan tests pin the rounding between the two rates and the
 * error texts. The table tests build one from a buffer in memory or with slots not yet resident,
 * then read back sizes, samples and epochs.
 */
#include <gtest/gtest.h>

#include "native_audio/engine/segment_table.h"

namespace native_audio {
namespace {

TEST(SegmentPlan, GeometryAtDeviceRate) {
  struct Case {
    std::uint32_t sr, dr;
    std::uint64_t frames;
    SegmentPlan expect;
  };
  // A segment spans 0.75 s at either rate. In the 44100 Hz row, 100000 * 48000 / 44100 = 108843.5
  // rounds to 108844 device frames, which need four segments of 36000.
  const std::vector<Case> cases = {
      {48000, 48000, 100000, {36000, 36000, 100000, 100000, 3, 512, 48000, 48000}},
      {44100, 48000, 100000, {33075, 36000, 100000, 108844, 4, 588, 44100, 48000}},
      // 96 kHz down to 48 kHz: margin follows the larger side.
      {96000, 48000, 96000, {72000, 36000, 96000, 48000, 2, 768, 96000, 48000}},
      // One frame still makes one device frame.
      {44100, 8000, 1, {33075, 6000, 1, 1, 1, 1764, 44100, 8000}},
  };
  for (const auto& c : cases) {
    auto plan = SegmentPlan::make(c.sr, c.dr, c.frames);
    // Stops the test here on failure, since the next line dereferences the plan.
    ASSERT_TRUE(plan) << c.sr << "->" << c.dr;
    EXPECT_EQ(*plan, c.expect) << c.sr << "->" << c.dr;
  }
}

TEST(SegmentPlan, DropsALastSegmentThatStartsAtTheEnd) {
  // 48 -> 16 kHz: 36001 source frames reach into a second source segment, but their device
  // length rounds to exactly one device segment, so the second would start at the end.
  auto plan = SegmentPlan::make(48000, 16000, 36001);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->seg_frames, 36000u);
  EXPECT_EQ(plan->dev_seg_frames, 12000u);
  // 36001 / 3 = 12000.33, rounded to 12000.
  EXPECT_EQ(plan->total_dev_frames, 12000u);
  EXPECT_EQ(plan->seg_count, 1u);
  EXPECT_EQ(plan->margin_frames, 1026u);
}

TEST(SegmentPlan, Errors) {
  EXPECT_EQ(SegmentPlan::make(0, 48000, 10).error(), "invalid rates (0 -> 48000 Hz)");
  EXPECT_EQ(SegmentPlan::make(44100, 0, 10).error(), "invalid rates (44100 -> 0 Hz)");
  EXPECT_EQ(SegmentPlan::make(44100, 48000, 0).error(), "zero-length source");
}

TEST(SegSource, FullyResidentAndEmpty) {
  auto b = std::make_shared<SourceBuffer>();
  b->rate = 48000;
  b->channels = {{1, 2, 3}, {4, 5, 6}};
  auto t = SegSource::fully_resident(b, 7);
  EXPECT_EQ(t.slots.size(), 1u);
  EXPECT_EQ(t.channels, 2u);
  EXPECT_EQ(t.total_frames, 3u);
  EXPECT_EQ(t.segment_frames, 3u);
  EXPECT_EQ(t.epoch, 7u);
  EXPECT_EQ(t.revision, 0u);
  EXPECT_EQ(t.sample(1, 2), 6.0f);
  // Reads past the last frame or channel give silence.
  EXPECT_EQ(t.sample(1, 3), 0.0f);
  EXPECT_EQ(t.sample(2, 0), 0.0f);

  auto empty = std::make_shared<SourceBuffer>();
  empty->rate = 44100;
  auto e = SegSource::fully_resident(empty, 8);
  EXPECT_TRUE(e.slots.empty());
  EXPECT_EQ(e.total_frames, 0u);
  // Segment length and channel count stay at 1 without any audio.
  EXPECT_EQ(e.segment_frames, 1u);
  EXPECT_EQ(e.channels, 1u);
  EXPECT_EQ(e.rate, 44100u);
  EXPECT_EQ(empty.use_count(), 1) << "an empty buffer is not held by the table";
}

TEST(SegSource, StreamedTableAndEpochs) {
  auto t = SegSource::streamed(0, 100001, 36000, 3, 48000);
  // 100001 = 2 * 36000 + 28001, so a third, partial slot is needed.
  EXPECT_EQ(t.slots.size(), 3u);
  EXPECT_EQ(t.channels, 1u);
  EXPECT_FALSE(t.resident(0));
  // A zero segment length yields no slots.
  EXPECT_EQ(SegSource::streamed(2, 10, 0, 3, 48000).slots.size(), 0u);
  // Declarators initialise left to right, so a is drawn before b.
  const auto a = streamsrc::next_table_epoch(), b = streamsrc::next_table_epoch();
  EXPECT_GE(a, 1u);
  EXPECT_EQ(b, a + 1);
}

}  // namespace
}  // namespace native_audio
