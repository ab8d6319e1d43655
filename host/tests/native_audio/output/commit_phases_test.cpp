// The commit state machine on its own: supersession while live, staging and cancels while the
// output reopens, what a settlement does with a staged commit (the backstop when an earlier step
// failed to answer it), and the record of a commit against the applied output.
#include <gtest/gtest.h>

#include "native_audio/output/commit_phases.h"
#include "native_audio/output/owner_rig.h"

#include <map>

namespace native_audio::testing {
namespace {

struct PhaseRig {
  OwnerState st;
  OwnerSlots slots;
  std::shared_ptr<CmdQueue> cmd = std::make_shared<CmdQueue>();
  EventQueue events{4096};
  std::vector<DiagRecord> diags;
  CommitSinks sinks;

  PhaseRig() {
    st.device_rate = 48000;
    sinks.cmd = cmd;
    sinks.events = &events;
    sinks.slots = &slots;
    sinks.now = [] { return Instant{} + std::chrono::hours(1); };
    sinks.diag = [this](std::string_view e, std::uint8_t level, std::string_view, diagnostics::Fields f) {
      diags.push_back({std::string(e), level, std::move(f), 0});
    };
  }
  std::vector<DiagRecord> records(std::string_view event) const {
    std::vector<DiagRecord> out;
    for (const auto& d : diags)
      if (d.event == event) out.push_back(d);
    return out;
  }
  CommitResult commit(LivePhase& live, std::uint64_t gen) {
    return commit_live(live, st, sinks, gen, WholePayload{SourceLayout::absent(), tone(480), nullptr});
  }
};

CommitPayload payload() { return WholePayload{SourceLayout::absent(), tone(480), nullptr}; }

// The one answer a reply channel got, or none.
std::optional<CommitResult> answer(const CommitReply& reply) {
  CommitResult r;
  if (reply->try_recv(r) != RecvStatus::Value) return std::nullopt;
  return r;
}
const CommitResult superseded(std::uint64_t newest, bool cancelled) {
  return std::unexpected(CommitRefusal{refusal::Superseded{newest, cancelled}});
}

TEST(CommitPhases, LiveSupersessionByGenerationAndCancel) {
  PhaseRig rig;
  LivePhase live;
  struct Step {
    const char* what;
    std::optional<std::uint64_t> cancel;  // a cancel of this id instead of a commit
    std::uint64_t gen;
    CommitResult expected;
  } steps[] = {
      {"5 is taken", {}, 5, CommitOk{5, 48000}},
      {"then 4 is older", {}, 4, superseded(5, false)},
      {"then 5 again is taken: same generation, not cancelled", {}, 5, CommitOk{5, 48000}},
      {"a cancel of 6", 6, 0, {}},
      {"then 6 is the cancelled one", {}, 6, superseded(6, true)},
      {"7 overtakes the cancel", {}, 7, CommitOk{7, 48000}},
      {"and clears it: 7 again is taken", {}, 7, CommitOk{7, 48000}},
  };
  for (const auto& s : steps) {
    if (s.cancel) {
      apply_cancel(live.newest_gen, live.cancelled, *s.cancel);
      continue;
    }
    EXPECT_EQ(rig.commit(live, s.gen), s.expected) << s.what;
  }
  // A refused commit reached nothing: one install per accepted commit.
  int installs = 0;
  while (auto m = rig.cmd->try_pop()) installs += std::holds_alternative<cmd::InstallResident>(*m);
  EXPECT_EQ(installs, 4);
}

TEST(CommitPhases, StagingWhileReopeningKeepsTheNewest) {
  ReopeningPhase r;
  std::map<std::string, CommitReply> replies;
  auto stage = [&](const std::string& name, std::uint64_t gen) {
    replies[name] = make_channel<CommitResult>();
    stage_commit(r, gen, payload(), replies[name]);
  };
  stage("3", 3);
  stage("5", 5);
  EXPECT_EQ(answer(replies["3"]), superseded(5, false)) << "displaced by 5";
  stage("4", 4);
  EXPECT_EQ(answer(replies["4"]), superseded(5, false)) << "older than the staged 5";
  stage("5 again", 5);
  EXPECT_EQ(answer(replies["5"]), superseded(5, false)) << "the earlier of two equals goes";
  EXPECT_FALSE(answer(replies["5 again"]).has_value());
  ASSERT_TRUE(r.staged.has_value());
  EXPECT_EQ(r.staged->gen, 5u);
  EXPECT_EQ(r.staged->reply, replies["5 again"]);
}

TEST(CommitPhases, CancelWhileReopening) {
  // A cancel of 6 after 6 was staged answers it; a later 6 is refused at once; 7 is staged.
  ReopeningPhase r;
  auto six = make_channel<CommitResult>();
  stage_commit(r, 6, payload(), six);
  on_cancel(r, 6);
  EXPECT_EQ(answer(six), superseded(6, true));
  EXPECT_FALSE(r.staged.has_value());
  auto six_again = make_channel<CommitResult>();
  stage_commit(r, 6, payload(), six_again);
  EXPECT_EQ(answer(six_again), superseded(6, true));
  auto seven = make_channel<CommitResult>();
  stage_commit(r, 7, payload(), seven);
  EXPECT_FALSE(answer(seven).has_value());
  ASSERT_TRUE(r.staged.has_value());
  EXPECT_EQ(r.staged->gen, 7u);
  EXPECT_FALSE(r.cancelled);

  // A cancel of an older generation leaves the staged commit alone.
  ReopeningPhase q;
  auto five = make_channel<CommitResult>();
  stage_commit(q, 5, payload(), five);
  on_cancel(q, 2);
  EXPECT_FALSE(answer(five).has_value());
  EXPECT_TRUE(q.staged.has_value());
  EXPECT_EQ(q.newest_gen, 5u);
  EXPECT_FALSE(q.cancelled);

  // A cancel above the staged generation takes it out, cancelled.
  on_cancel(q, 8);
  EXPECT_EQ(answer(five), superseded(8, true));
  EXPECT_FALSE(q.staged.has_value());
}

TEST(CommitPhases, FailedOpenWithAStagedCommitSettlesDead) {
  PhaseRig rig;
  ReopeningPhase r;
  auto five = make_channel<CommitResult>();
  stage_commit(r, 5, payload(), five);
  const Phase p = settle(std::move(r), OpenFailure{"no default output device", OpenErrorKind::DeviceGone}, rig.st,
                         rig.sinks);
  EXPECT_EQ(answer(five), CommitResult(std::unexpected(CommitRefusal{refusal::NoLiveStream{}})));
  ASSERT_TRUE(std::holds_alternative<DeadPhase>(p));
  EXPECT_EQ(std::get<DeadPhase>(p).newest_gen, 5u);
  EXPECT_FALSE(std::get<DeadPhase>(p).cancelled);
}

// The staged commit that an earlier step should have answered, refused when the settlement commits
// it: answered all the same, counted, and reported on the console and in diagnostics.
TEST(CommitPhases, SettlementBackstop) {
  PhaseRig rig;
  ReopeningPhase r;
  auto stale = make_channel<CommitResult>();
  stage_commit(r, 5, payload(), stale);
  r.newest_gen = 9;  // the discipline drifted: 9 overtook the staged 5 without answering it
  const std::uint64_t hits = SETTLEMENT_BACKSTOP_HITS.load();
  ::testing::internal::CaptureStderr();
  const Phase p = settle(std::move(r), OpenSuccess{AppliedOutput{}, 3, true}, rig.st, rig.sinks);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(answer(stale), superseded(9, false));
  EXPECT_EQ(SETTLEMENT_BACKSTOP_HITS.load(), hits + 1);
  EXPECT_NE(err.find("[native-audio] T4 BACKSTOP: staged request 5 refused at settlement (newest 9, cancelled false) - "
                     "it should have been evicted or displaced BEFORE settlement; an in-module discipline in phase has "
                     "drifted\n"),
            std::string::npos)
      << err;
  const auto rec = rig.records("native_audio.staged_commit_backstop");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].level, diagnostics::LEVEL_ERROR);
  EXPECT_EQ(int_field(rec[0], "request_id"), 5);
  EXPECT_EQ(int_field(rec[0], "newest"), 9);
  EXPECT_EQ(std::get<bool>(rec[0].fields.at("cancelled").value()), false);
  ASSERT_TRUE(std::holds_alternative<LivePhase>(p));
  EXPECT_EQ(std::get<LivePhase>(p).newest_gen, 9u);

  // An ordinary settlement of a staged commit is no backstop.
  PhaseRig ok;
  ReopeningPhase fine;
  auto seven = make_channel<CommitResult>();
  stage_commit(fine, 7, payload(), seven);
  settle(std::move(fine), OpenSuccess{AppliedOutput{}, 4, true}, ok.st, ok.sinks);
  EXPECT_EQ(answer(seven), CommitResult(CommitOk{7, 48000}));
  EXPECT_EQ(SETTLEMENT_BACKSTOP_HITS.load(), hits + 1);
  EXPECT_TRUE(ok.records("native_audio.staged_commit_backstop").empty());
}

TEST(CommitPhases, CommitAgainstTheAppliedOutputIsRecorded) {
  PhaseRig rig;
  LivePhase live;
  // No output applied yet (the first open has not succeeded): nothing recorded.
  ASSERT_TRUE(rig.commit(live, 5).has_value());
  EXPECT_TRUE(rig.records("native_audio.load_output_config").empty());

  AppliedOutput applied;
  applied.channels = 6;
  applied.rate = 44100;
  applied.device_layout = layout::parse_coreaudio_layout(layout_record_from_labels({1, 2, 3, 4, 5, 6}), 6);
  applied.resolution = ResolvedOutput{0, 1, 6, true};
  rig.st.applied = applied;
  rig.st.device_rate = 44100;
  ASSERT_TRUE(rig.commit(live, 6).has_value());
  const auto rec = rig.records("native_audio.load_output_config");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].level, diagnostics::LEVEL_INFO);
  EXPECT_EQ(int_field(rec[0], "gen"), 6);
  EXPECT_EQ(int_field(rec[0], "rate"), 44100);
  EXPECT_EQ(int_field(rec[0], "channels"), 6);
  EXPECT_EQ(text_field(rec[0], "layout"), layout::device_layout_summary(applied.device_layout));
  EXPECT_NE(text_field(rec[0], "layout"), "none");
  EXPECT_EQ(text_field(rec[0], "stereo_pair"), "0-1");
  EXPECT_EQ(text_field(rec[0], "source_layout"), "absent");
}

}  // namespace
}  // namespace native_audio::testing
