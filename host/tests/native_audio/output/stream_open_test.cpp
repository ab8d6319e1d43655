// Render construction at stream open: re-derivation of the committed source, the table pair
// rule, the device layout's front pair and the latency the engine may take.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "native_audio/output/stream_open.h"

namespace native_audio {
namespace {

// Holds what outlives a single device open: the engine, the beacon, the two queues and the applied
// record. Calling open() twice on one rig therefore acts as a reopen of the same engine, which the
// epoch and refusal tests depend on.
struct OpenRig {
  std::shared_ptr<EngineCell> engine = std::make_shared<EngineCell>();
  std::shared_ptr<DisposeQueue> dispose = std::make_shared<DisposeQueue>(4096);
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>(1024);
  owner_watchdog::Beacon beacon = owner_watchdog::Beacon::make();
  std::vector<std::string> log;
  std::optional<OpenApplied> applied;
  std::optional<Master> master;
  std::optional<double> latency = 0.02;
  OutputLayoutReads reads;

  RenderCallback open(std::uint32_t rate, std::size_t channels) {
    OpenRefs r;
    r.beacon = beacon.owner.get();
    // A null master stands for no committed source. The pointer goes to the rig's own optional, so
    // a test that edits or resets rig.master between two opens changes what the next open derives.
    r.master = master ? &*master : nullptr;
    r.log = &log;
    r.latency_probe = [this] { return latency; };
    r.layout_probe = [this] { return reads; };
    r.elapsed_us = [] { return std::uint64_t{1234}; };
    r.engine = engine;
    r.reconfigure_lock_us = std::make_shared<std::atomic<std::uint64_t>>(0);
    r.dispose = dispose;
    r.events = events;
    r.applied = &applied;
    r.commands = std::make_shared<CmdReceiver>(std::make_shared<CmdQueue>());
    r.started_flag = std::make_shared<std::atomic<bool>>(false);
    r.playing_flag = std::make_shared<std::atomic<bool>>(false);
    r.transport_state = std::make_shared<std::atomic<std::uint8_t>>(0);
    r.counters = std::make_shared<DeliveryCounters>();
    // The call is begun here and not ended, so after make_render the beacon still shows a running
    // call and its stage can be read from the low byte of the word.
    beacon.owner->begin(owner_watchdog::DeviceCallStage::Entered);
    return open_stream(std::move(r), [] {}).make_render(rate, channels);
  }
  TransportEngine& e() { return engine->engine; }
};

SharedBuffer stereo(std::uint32_t rate, std::size_t frames) {
  auto b = std::make_shared<SourceBuffer>();
  b->rate = rate;
  b->channels.assign(2, std::vector<float>(frames, 0.1f));
  return b;
}

TEST(StreamOpenTest, WholeSourceIsConvertedAndEachOpenAdvancesTheEpoch) {
  OpenRig rig;
  // 44100 frames at 44100 Hz are one second, so the table for a 48000 Hz device must come out at
  // 48000 frames.
  rig.master = Master{9, SourceLayout::absent(), WholeMaster{stereo(44100, 44100)}};
  auto cb = rig.open(48000, 2);
  ASSERT_TRUE(cb);
  ASSERT_TRUE(rig.applied && rig.applied->epoch);
  const std::uint64_t first = *rig.applied->epoch;
  ASSERT_NE(rig.e().table(), nullptr);
  EXPECT_EQ(rig.e().table()->rate, 48000u);
  EXPECT_EQ(rig.e().table()->total_frames, 48000u);
  EXPECT_EQ(rig.e().gen, 9u);
  EXPECT_EQ(rig.e().device_gen, 1u);
  rig.open(48000, 2);
  // The generation stays 9 over both opens, so the epoch alone has to make the (gen, epoch) pair
  // advance; with an equal epoch the second table would be refused.
  EXPECT_GT(*rig.applied->epoch, first);
  EXPECT_EQ(rig.e().table()->epoch, *rig.applied->epoch);
  EXPECT_EQ(rig.applied->device_gen, 2u);
  EXPECT_EQ(owner_watchdog::word_is_idle(rig.beacon.owner->word()), false);
  EXPECT_EQ(rig.beacon.owner->word() & 0xFF, 3u) << "make_render hands back in the building stage";
}

TEST(StreamOpenTest, NoSourceRetiresTheTableAndRecordsNoEpoch) {
  OpenRig rig;
  rig.master = Master{3, SourceLayout::absent(), WholeMaster{stereo(48000, 4800)}};
  rig.open(48000, 2);
  ASSERT_NE(rig.e().table(), nullptr);
  // Without a source the second open takes away the table that the first one installed, yet the
  // monitor matrix is still built for the two device channels.
  rig.master.reset();
  rig.open(48000, 2);
  EXPECT_EQ(rig.e().table(), nullptr);
  EXPECT_FALSE(rig.applied->epoch.has_value());
  EXPECT_EQ(rig.e().matrices().monitor.outputs(), 2u);
}

TEST(StreamOpenTest, NonAdvancingPairIsRefusedWithItsWholeGeneration) {
  OpenRig rig;
  // Both generations have the same low 32 bits and differ above them. The packed refusal word has
  // no room for those high bits, so the full value is checked through last_table_refusal_gen.
  const std::uint64_t old_gen = (std::uint64_t{2} << 32) + 1;
  rig.master = Master{(std::uint64_t{3} << 32) + 1, SourceLayout::absent(), WholeMaster{stereo(48000, 4800)}};
  rig.open(48000, 2);
  // The master now names an older generation than the engine holds.
  rig.master->gen = old_gen;
  rig.open(48000, 2);
  EXPECT_EQ(rig.e().table(), nullptr) << "the engine is left without a table";
  auto& f = rig.e().feedback();
  EXPECT_EQ(f.table_refusals.load(), 1u);
  EXPECT_EQ(f.last_table_refusal.load() & 0xFF, 3u);
  EXPECT_EQ(f.last_table_refusal_gen.load(), old_gen);
  EXPECT_TRUE(rig.applied->epoch.has_value()) << "the re-derived table consumed its epoch";
}

TEST(StreamOpenTest, FailedRederivationIsLoggedAndLeavesNoTable) {
  OpenRig rig;
  // The third value is the source rate. Zero gives no ratio to the device rate, so planning the
  // table fails.
  rig.master = Master{4, SourceLayout::absent(), StreamedMaster{2, 1000, 0}};
  rig.open(48000, 2);
  ASSERT_EQ(rig.log.size(), 1u);
  EXPECT_EQ(rig.log[0].rfind("reopen stream plan failed: ", 0), 0u) << rig.log[0];
  EXPECT_EQ(rig.e().table(), nullptr);
  EXPECT_FALSE(rig.applied->epoch.has_value());
}

TEST(StreamOpenTest, StreamedSourceGetsAnEmptyTableAtTheDeviceRate) {
  OpenRig rig;
  rig.master = Master{4, SourceLayout::absent(), StreamedMaster{2, 441000, 44100}};
  rig.open(48000, 2);
  ASSERT_NE(rig.e().table(), nullptr);
  EXPECT_EQ(rig.e().table()->rate, 48000u);
  // 441000 frames at 44100 Hz are ten seconds, hence 480000 frames at 48000 Hz.
  EXPECT_EQ(rig.e().table()->total_frames, 480000u);
  for (const auto& slot : rig.e().table()->slots) EXPECT_EQ(slot, nullptr);
}

// The lower bound is exact: negative zero compares equal to zero and is taken, while the smallest
// negative denormal is already refused. A refused or missing reading leaves latency_queried empty
// and does not stop the open.
TEST(StreamOpenTest, LatencyTakenOnlyWhenFiniteAndNotNegative) {
  struct Case {
    std::optional<double> in;
    bool taken;
  } cases[] = {{0.02, true},
               {-0.0, true},
               {0.0, true},
               {-0.001, false},
               {-std::numeric_limits<double>::denorm_min(), false},
               {std::numeric_limits<double>::infinity(), false},
               {std::nan(""), false},
               {std::nullopt, false}};
  for (const auto& c : cases) {
    // A fresh rig per case starts with latency_queried empty and makes device_gen 1 after the
    // case's single open.
    OpenRig rig;
    rig.latency = c.in;
    rig.open(48000, 2);
    EXPECT_EQ(rig.e().latency_queried.has_value(), c.taken) << (c.in ? *c.in : -99.0);
    if (c.taken) {
      EXPECT_EQ(rig.e().latency_queried->device_gen, 1u);
      EXPECT_EQ(rig.e().latency_queried->mono_us, 1234u);
    }
  }
}

// Pairs come in counted from 1 and go out counted from 0 in the given order: (3, 4) gives {2, 3}
// and (6, 5) gives {5, 4}. Two equal channels, channel 0, a channel above the count (7 of 6) or no
// pair at all fall back to {0, 1}.
TEST(StreamOpenTest, FrontPairRules) {
  struct Case {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pair;
    std::size_t channels;
    std::pair<std::size_t, std::size_t> expect;
  } cases[] = {
      {std::make_pair(3u, 4u), 6, {2, 3}}, {std::make_pair(3u, 3u), 6, {0, 1}}, {std::make_pair(0u, 2u), 6, {0, 1}},
      {std::make_pair(1u, 7u), 6, {0, 1}}, {std::make_pair(6u, 5u), 6, {5, 4}}, {std::nullopt, 6, {0, 1}},
  };
  for (const auto& c : cases) {
    OutputLayoutReads r;
    r.preferred_stereo = c.pair;
    EXPECT_EQ(front_pair_from(r, c.channels), c.expect);
  }
}

TEST(StreamOpenTest, SurroundDeviceLayoutFromTheLayoutRecord) {
  OpenRig rig;
  rig.reads.record = layout_record_from_labels({1, 2, 3, 4, 5, 6});
  rig.reads.preferred_stereo = std::make_pair(1u, 2u);
  rig.open(48000, 6);
  ASSERT_TRUE(rig.applied->output.device_layout.has_value());
  EXPECT_EQ(rig.applied->output.device_layout->size(), 6u);
  EXPECT_EQ(rig.e().device_channels, 6u);
  EXPECT_EQ(rig.e().block().size(), 6u * kBlockFrames);
}

}  // namespace
}  // namespace native_audio
