#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "native_audio/audio_fixtures.h"
#include "native_audio/loading/stream_probe.h"
#include "native_audio/memory_source.h"
#include "native_audio/output/owner_rig.h"

namespace native_audio::testing {
namespace {

// A streamed 16-bit stereo WAV served from memory; every reader is a fresh MemorySource.
SharedStreamSpec streamed_file(double seconds, std::uint32_t rate, std::optional<std::string> etag,
                               std::int64_t file_id = 11) {
  loading_test::WavShape s{.tag = 1, .bits = 16, .channels = 2, .rate = rate};
  const auto frames = static_cast<std::size_t>(seconds * rate);
  auto file = loading_test::make_wav(s, loading_test::encode_samples(s, loading_test::sine(frames, 2, rate, 440, 0.5)));
  auto spec = streamsrc::probe_stream_header(file, file.size(), rate);
  EXPECT_TRUE(spec) << spec.error();
  spec->etag = std::move(etag);
  spec->file_id = file_id;
  spec->total_length = file.size();
  spec->reader_factory = [file] { return std::make_unique<loading_test::MemorySource>(file); };
  return std::make_shared<const StreamSpec>(std::move(*spec));
}

Ctl streamed_commit(std::uint64_t gen, CommitReply reply, SharedStreamSpec spec) {
  return ctl::Commit{StreamedPayload{std::move(spec)}, gen, std::move(reply)};
}

bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 1000 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return f();
}

TEST(CommitStreamed, InstallsATableStartsTheFillAndPublishesTheAnalysis) {
  OwnerRig rig;
  std::vector<SharedAccumulator> published;
  auto reply = make_channel<CommitResult>();
  auto spec = streamed_file(2.0, 44100, "\"a\"");
  rig.inbox->at(100, streamed_commit(7, reply, spec));
  rig.inbox->at(200, std::function<void()>([&] {
    auto p = rig.shared.analysis_slot->copy();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->first, 7u);
    published.push_back(p->second);
  }));
  // A whole commit afterwards stops the fill and the sweep of the streamed source.
  auto reply2 = make_channel<CommitResult>();
  std::vector<Cmd> sent;
  auto segments_sent = [&] {
    while (auto m = rig.shared.cmd->try_pop()) sent.push_back(std::move(*m));
    return std::count_if(sent.begin(), sent.end(),
                         [](const Cmd& c) { return std::holds_alternative<cmd::InstallSegment>(c); });
  };
  rig.inbox->at(300, std::function<void()>([&] {
    // Let the fill install every segment before the source is replaced.
    EXPECT_TRUE(eventually([&] { return segments_sent() == 3; }));
    EXPECT_TRUE(eventually([&] { return published.back()->covered_frames() == 88200u; }));
  }));
  rig.inbox->at(400, commit_msg(8, reply2));
  rig.run();

  CommitResult res;
  ASSERT_EQ(reply->try_recv(res), RecvStatus::Value);
  ASSERT_TRUE(res.has_value()) << res.error().index();
  EXPECT_EQ(*res, (CommitOk{7, 48000}));
  ASSERT_EQ(published.size(), 1u);
  const auto& acc = *published.front();
  EXPECT_EQ(acc.spec().buckets, 2048u);  // 2 s: 400 buckets, raised to the minimum
  EXPECT_EQ(acc.spec().rate, 44100u);
  EXPECT_FALSE(acc.current);  // replaced by generation 8
  EXPECT_EQ(acc.gen, 0u);
  // The table: device-rate geometry of the 44.1 kHz source, then segments for it.
  bool table = false;
  std::set<std::uint64_t> segments;
  segments_sent();
  for (const auto& m : sent) {
    if (auto* t = std::get_if<cmd::InstallTable>(&m)) {
      table = true;
      EXPECT_EQ(t->gen, 7u);
      EXPECT_EQ(t->segment_frames, 36000u);
      EXPECT_EQ(t->total_frames, 96000u);
      EXPECT_EQ(t->rate, 48000u);
    } else if (auto* s = std::get_if<cmd::InstallSegment>(&m)) {
      EXPECT_EQ(s->gen, 7u);
      segments.insert(s->index);
    }
  }
  EXPECT_TRUE(table);
  EXPECT_EQ(segments, (std::set<std::uint64_t>{0, 1, 2}));
  auto p = rig.shared.analysis_slot->copy();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, 8u);
}

// Each fill thread asks for its audio priority first thing, on itself: once per fill started, for
// a commit and for the reopen that re-derives the source.
TEST(CommitStreamed, EachFillThreadRaisesItself) {
  OwnerRig rig;
  std::mutex mu;
  std::vector<std::thread::id> raised;
  rig.shared.raise_fill_thread = [&] {
    std::lock_guard lock(mu);
    raised.push_back(std::this_thread::get_id());
  };
  auto reply = make_channel<CommitResult>();
  rig.inbox->at(100, streamed_commit(7, reply, streamed_file(1.0, 48000, "\"a\"")));
  rig.inbox->at(200, ctl::DeviceChanged{});
  rig.inbox->at(300, std::function<void()>([&] {
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return raised.size() == 2;
    }));
  }));
  rig.run();
  std::lock_guard lock(mu);
  ASSERT_EQ(raised.size(), 2u);
  for (const auto& id : raised) EXPECT_NE(id, std::this_thread::get_id()) << "raised on the fill thread itself";
}

// A streamed source whose fill cannot start is committed all the same, and its fault stands for
// the page's check before it adopts the source: the commit's own clearing must not wipe it.
TEST(CommitStreamed, AFillThatCannotStartLeavesItsFaultRecorded) {
  OwnerRig rig;
  auto good = streamed_file(1.0, 48000, std::nullopt);
  auto readerless = std::make_shared<StreamSpec>(*good);
  readerless->reader_factory = [] { return std::unique_ptr<ByteSource>(); };
  auto reply = make_channel<CommitResult>();
  std::optional<FaultRecord> after_commit;
  rig.inbox->at(100, streamed_commit(21, reply, readerless));
  rig.inbox->at(200, std::function<void()>([&] { after_commit = rig.shared.slots.fault->get(); }));
  rig.run();

  CommitResult res;
  ASSERT_EQ(reply->try_recv(res), RecvStatus::Value);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->gen, 21u);
  ASSERT_TRUE(after_commit.has_value());
  EXPECT_EQ(*after_commit,
            (FaultRecord{21, "fill_failed", "fill worker could not start: no reader for the streamed source"}));
  // The page hears of it as an engine fault of that generation too.
  bool event = false;
  while (auto e = rig.shared.events->try_pop())
    if (auto* f = std::get_if<FaultEvent>(&*e); f && f->gen == 21 && f->code == "fill_failed") event = true;
  EXPECT_TRUE(event);
}

TEST(CommitStreamed, RecommittingAFileVersionReusesItsAnalysis) {
  OwnerRig rig;
  std::vector<SharedAccumulator> seen;
  auto note = [&] { seen.push_back(rig.shared.analysis_slot->copy()->second); };
  auto a = streamed_file(1.0, 48000, "\"a\"", 1);
  auto b = streamed_file(1.0, 48000, "\"b\"", 2);
  auto untagged = streamed_file(1.0, 48000, std::nullopt, 3);
  std::vector<CommitReply> replies;
  std::uint64_t gen = 10;
  for (const auto& spec : {a, b, a, untagged, untagged}) {
    replies.push_back(make_channel<CommitResult>());
    rig.inbox->at(100 * gen, streamed_commit(gen, replies.back(), spec));
    rig.inbox->at(100 * gen + 50, std::function<void()>(note));
    ++gen;
  }
  rig.inbox->at(100 * gen, commit_msg(gen, make_channel<CommitResult>()));
  rig.run();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], seen[2]);  // the same version of file 1
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[3], seen[4]);  // without an entity tag nothing is reused
  EXPECT_EQ(rig.shared.analysis_slot->copy()->first, gen);
}

}  // namespace
}  // namespace native_audio::testing
