// The stream owner's open, reopen and retry policy on the simulated device under a fake clock.
#include <gtest/gtest.h>

#include "owner_rig.h"

namespace native_audio {
namespace {

using namespace testing;
using sim::OpenScript;

// The failure class is read from the message text: the AUDCLNT_E_DEVICE_IN_USE marker is what
// makes this a busy failure, so changing the wording here can change the retry path under test.
constexpr const char* kBusy = "stream play failed: AUDCLNT_E_DEVICE_IN_USE";
constexpr const char* kGone = "no default output device";

// Busy waits double from one second and stop at a minute: 0 earlier attempts give 1000 ms, 5 give
// 32000, and 6 would give 64000 but are held to 60000. The counter stays at UINT32_MAX instead of
// wrapping, since a wrap to 0 would start the ladder again. The other classes set the counter back
// to 0, and Other gets its single 1500 ms retry only when a device change caused the attempt.
TEST(RetryPolicyTest, ClassTable) {
  const RetryPolicy p;
  struct Case {
    OpenErrorKind kind;
    std::uint32_t attempts_before;
    ReopenCause cause;
    std::uint32_t attempts_after;
    std::int64_t delay_ms;  // -1: none
  } cases[] = {
      {OpenErrorKind::DeviceBusy, 0, ReopenCause::Initial, 1, 1000},
      {OpenErrorKind::DeviceBusy, 5, ReopenCause::Scheduled, 6, 32000},
      {OpenErrorKind::DeviceBusy, 6, ReopenCause::Scheduled, 7, 60000},
      {OpenErrorKind::DeviceBusy, UINT32_MAX, ReopenCause::Scheduled, UINT32_MAX, 60000},
      {OpenErrorKind::DeviceGone, 4, ReopenCause::Scheduled, 0, -1},
      {OpenErrorKind::FormatRefused, 4, ReopenCause::DeviceChange, 0, -1},
      {OpenErrorKind::Other, 3, ReopenCause::DeviceChange, 0, 1500},
      {OpenErrorKind::Other, 0, ReopenCause::Scheduled, 0, -1},
      {OpenErrorKind::Other, 0, ReopenCause::Initial, 0, -1},
  };
  for (const auto& c : cases) {
    const RetryDecision d = retry_for(p, c.kind, c.attempts_before, c.cause);
    EXPECT_EQ(d.busy_attempts, c.attempts_after) << open_error_kind_name(c.kind) << " " << c.attempts_before;
    // An empty delay means that no retry is scheduled; the table writes it as -1, which no real
    // delay uses.
    EXPECT_EQ(d.delay ? d.delay->count() : -1, c.delay_ms) << open_error_kind_name(c.kind) << " " << c.attempts_before;
  }
}

TEST(StreamOwnerTest, BusyLadderRetriesOnScheduleThenEveryMinute) {
  OwnerRig rig;
  // Opens past the end of the script succeed, so nine scripted failures make the tenth open the
  // good one.
  for (int i = 0; i < 9; ++i) rig.device->script(OpenScript::fail(kBusy));
  rig.run();  // the tenth open succeeds; with nothing left to do the owner ends

  const auto fails = rig.records("native_audio.stream_open_failed");
  ASSERT_EQ(fails.size(), 9u);
  const std::int64_t ladder[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  std::int64_t expected_at = 0;
  for (std::size_t i = 0; i < fails.size(); ++i) {
    // The recorded attempt already includes the failure being reported, so it counts from 1.
    EXPECT_EQ(int_field(fails[i], "retry_attempt"), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(int_field(fails[i], "retry_in_ms"), ladder[i]);
    // The fake clock moves exactly by the announced waits, so each failure must stand at the sum
    // of the delays before it: 0, 1000, 3000, 7000 and so on.
    EXPECT_EQ(fails[i].at_ms, expected_at) << "attempt " << i + 1;
    // The first failure is a warning and the repeats drop to info, so a long busy spell does not
    // fill the log with warnings.
    EXPECT_EQ(fails[i].level, i == 0 ? diagnostics::LEVEL_WARN : diagnostics::LEVEL_INFO);
    EXPECT_EQ(text_field(fails[i], "code"), "device_busy");
    EXPECT_EQ(text_field(fails[i], "cause"), i == 0 ? "initial" : "scheduled");
    expected_at += ladder[i];
  }
  const auto opened = rig.records("native_audio.stream_opened");
  ASSERT_EQ(opened.size(), 1u);
  // The nine waits add up to 63000 + 3 * 60000 = 243000 ms, the time of the successful open.
  EXPECT_EQ(opened[0].at_ms, expected_at);
  // Each failure told the front end when the next try comes.
  ASSERT_GE(rig.statuses.size(), 2u);
  EXPECT_EQ(rig.statuses[0], "{\"state\":\"error\",\"error\":\"" + std::string(kBusy) +
                                 "\",\"code\":\"device_busy\",\"retry_in_ms\":1000}");
  EXPECT_EQ(rig.statuses.back(), "{\"state\":\"open\",\"sample_rate\":48000}");
  // A successful open clears the stored error, so readers of the slot do not see an old failure
  // beside a live stream.
  EXPECT_FALSE(rig.shared.slots.open_error->get().has_value());
}

// The opens run at 0, 1000 and 3000 ms; the third finds the device gone, which resets the busy
// counter and schedules nothing. The device change at 60000 brings the next attempt, whose busy
// failure is counted as the first again and retried after 1000 ms, so the good open comes at
// 61000.
TEST(StreamOwnerTest, GoneBetweenBusyFailuresRestartsTheLadder) {
  OwnerRig rig;
  rig.device->script(OpenScript::fail(kBusy));
  rig.device->script(OpenScript::fail(kBusy));
  rig.device->script(OpenScript::fail(kGone));
  rig.device->script(OpenScript::fail(kBusy));
  rig.inbox->at(60000, ctl::DeviceChanged{});
  rig.run();

  const auto fails = rig.records("native_audio.stream_open_failed");
  ASSERT_EQ(fails.size(), 4u);
  EXPECT_EQ(int_field(fails[1], "retry_attempt"), 2);
  EXPECT_EQ(text_field(fails[2], "code"), "device_gone");
  EXPECT_EQ(int_field(fails[2], "retry_attempt"), 0);
  EXPECT_EQ(int_field(fails[2], "retry_in_ms"), -1) << "gone waits for a message";
  EXPECT_EQ(fails[3].at_ms, 60000) << "nothing retried until the device change";
  EXPECT_EQ(text_field(fails[3], "cause"), "device_change");
  EXPECT_EQ(int_field(fails[3], "retry_attempt"), 1);
  EXPECT_EQ(int_field(fails[3], "retry_in_ms"), 1000);
  EXPECT_EQ(rig.records("native_audio.stream_opened").at(0).at_ms, 61000);
}

TEST(StreamOwnerTest, OtherFailureRetriedOnceAfterADeviceChangeOnly) {
  OwnerRig rig;
  rig.device->script(OpenScript::success());
  rig.device->script(OpenScript::fail("stream play failed: something odd"));
  rig.device->script(OpenScript::fail("stream play failed: something odd"));
  // The device change makes the live stream reopen at 1000 ms. That failure earns one retry at
  // 2500, whose cause is "scheduled", and a scheduled failure of this class gets no further delay.
  rig.inbox->at(1000, ctl::DeviceChanged{});
  // Nothing else arrives: the owner must not try a third time by itself.
  rig.run();

  const auto fails = rig.records("native_audio.stream_open_failed");
  ASSERT_EQ(fails.size(), 2u);
  EXPECT_EQ(text_field(fails[0], "cause"), "device_change");
  EXPECT_EQ(int_field(fails[0], "retry_in_ms"), 1500);
  EXPECT_EQ(fails[1].at_ms, 2500);
  EXPECT_EQ(text_field(fails[1], "cause"), "scheduled");
  EXPECT_EQ(int_field(fails[1], "retry_in_ms"), -1);
  // One good open, the failed reopen and its single retry.
  EXPECT_EQ(rig.device->opens(), 3u);
  EXPECT_EQ(rig.shared.slots.open_error->get()->kind, OpenErrorKind::Other);
}

// A device change during playback is put off, not dropped: the owner waits until the transport
// state leaves playing and meanwhile still answers liveness probes and commits. The deferred
// reopen keeps the cause it was asked for with.
TEST(StreamOwnerTest, DeviceChangeWaitsWhilePlayingAndServesMessages) {
  OwnerRig rig;
  auto state = rig.shared.transport_state;
  auto commit_reply = make_channel<CommitResult>();
  auto probe = make_channel<bool>();
  // The owner reads this shared atomic to decide whether a reopen may interrupt playback; 1 means
  // playing and 0 stopped.
  rig.inbox->at(500, [state] { state->store(1); });  // the render step reports playing
  rig.inbox->at(1000, ctl::DeviceChanged{});
  rig.inbox->at(1500, ctl::Liveness{probe});
  rig.inbox->at(2000, commit_msg(7, commit_reply));
  rig.inbox->at(5000, [state] { state->store(0); });  // playback stopped
  rig.run();

  bool alive = false;
  ASSERT_EQ(probe->try_recv(alive), RecvStatus::Value);
  EXPECT_TRUE(alive);
  CommitResult r;
  ASSERT_EQ(commit_reply->try_recv(r), RecvStatus::Value);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (CommitOk{7, 48000}));
  const auto opened = rig.records("native_audio.stream_opened");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(text_field(opened[1], "cause"), "device_change");
  // The lower bound shows that the reopen was held back, the upper one that the stop is noticed by
  // looking again at intervals, up to 200 ms late.
  EXPECT_GE(opened[1].at_ms, 5000) << "no reopen while the transport played";
  EXPECT_LE(opened[1].at_ms, 5200) << "the wait looks again every 200 ms";
}

TEST(StreamOwnerTest, ForcedReopenForTheCurrentDivergenceEndsTheWait) {
  OwnerRig rig;
  auto state = rig.shared.transport_state;
  auto slot = rig.shared.slots.delivery;
  rig.inbox->at(100, [state, slot] {
    state->store(1);
    // The divergence is identified by device generation 1 and source generation 9. A forced reopen
    // has to name both, so a request made for an earlier divergence cannot restart a stream that
    // has moved on.
    slot->set(DeliveryState{"stalled", 1, 9, 0});
  });
  rig.inbox->at(1000, ctl::DeviceChanged{});
  rig.inbox->at(1500, ctl::ForceReopen{1, 8});  // not the current divergence
  rig.inbox->at(3000, ctl::ForceReopen{1, 9});
  // Stopping here would end the wait in the ordinary way. The reopen at 3000 ms therefore proves
  // that the matching request ended it earlier.
  rig.inbox->at(9000, [state] { state->store(0); });
  rig.run();

  EXPECT_EQ(rig.records("native_audio.force_reopen_refused").size(), 1u);
  ASSERT_EQ(rig.records("native_audio.force_reopen").size(), 1u);
  const auto opened = rig.records("native_audio.stream_opened");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].at_ms, 3000);
  EXPECT_EQ(text_field(opened[1], "cause"), "device_change") << "the deferral's cause stays";
}

TEST(StreamOwnerTest, ForcedReopenWhileLiveChecksTheDivergence) {
  OwnerRig rig;
  rig.shared.slots.delivery->set(DeliveryState{"silent", 1, 0, 0});
  // Device generation 2 is not the one that diverged, so this request is refused and recorded
  // while the stream stays up.
  rig.inbox->at(1000, ctl::ForceReopen{2, 0});
  rig.inbox->at(2000, ctl::ForceReopen{1, 0});
  rig.run();
  EXPECT_EQ(rig.records("native_audio.force_reopen_refused").size(), 1u);
  const auto opened = rig.records("native_audio.stream_opened");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].at_ms, 2000);
  // No deferral was pending, so the reopen carries its own cause, unlike a forced one that ends a
  // wait.
  EXPECT_EQ(text_field(opened[1], "cause"), "forced");
}

// The first open fails as gone and leaves the owner waiting for messages. The commits for 3 and 5
// and the probe arrive at the same moment; the owner keeps the newest commit, refuses the older
// one at once and answers the rest after the reopen has succeeded.
TEST(StreamOwnerTest, CommitsQueuedDuringAReopenAreStagedNewestFirst) {
  OwnerRig rig;
  rig.device->script(OpenScript::fail(kGone));
  auto r3 = make_channel<CommitResult>();
  auto r5 = make_channel<CommitResult>();
  auto probe = make_channel<bool>();
  rig.inbox->at(1000, commit_msg(3, r3));
  rig.inbox->at(1000, commit_msg(5, r5));
  rig.inbox->at(1000, ctl::Liveness{probe});
  rig.run();

  CommitResult res;
  ASSERT_EQ(r3->try_recv(res), RecvStatus::Value);
  ASSERT_FALSE(res.has_value());
  // The refusal names the generation that took its place. The flag is false because a newer commit
  // did it; a cancelled load gives true.
  EXPECT_EQ(res.error(), (CommitRefusal{refusal::Superseded{5, false}}));
  ASSERT_EQ(r5->try_recv(res), RecvStatus::Value);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(*res, (CommitOk{5, 48000}));
  bool alive = false;
  ASSERT_EQ(probe->try_recv(alive), RecvStatus::Value);
  EXPECT_TRUE(alive);
  EXPECT_EQ(text_field(rig.records("native_audio.stream_opened").at(0), "cause"), "demand");
  // Only the newer source reached the engine.
  int installs = 0;
  // Nothing pumps the stream in this test, so the commands sent to the engine are still queued and
  // can be counted.
  while (auto m = rig.shared.cmd->try_pop()) {
    if (auto* in = std::get_if<cmd::InstallResident>(&*m)) {
      ++installs;
      EXPECT_EQ(in->gen, 5u);
    }
  }
  EXPECT_EQ(installs, 1);
}

// Callers must get an answer even when the reopen they asked for fails: the staged commit is
// refused for want of a live stream and the probe says not alive. Without those replies a waiting
// caller would hang on its channel.
TEST(StreamOwnerTest, FailedReopenAnswersTheStagedCommitAndProbes) {
  OwnerRig rig;
  rig.device->script(OpenScript::fail(kGone));
  rig.device->script(OpenScript::fail(kGone));
  auto r = make_channel<CommitResult>();
  auto probe = make_channel<bool>();
  rig.inbox->at(1000, commit_msg(5, r));
  rig.inbox->at(1000, ctl::Liveness{probe});
  // Cancelling load 9 raises the highest id seen although no stream is live. The later commit 8
  // lies below it and is refused as superseded.
  rig.inbox->at(2000, ctl::CancelLoad{9});  // Dead keeps the highest id
  auto r8 = make_channel<CommitResult>();
  rig.inbox->at(3000, commit_msg(8, r8));
  rig.run();

  CommitResult res;
  ASSERT_EQ(r->try_recv(res), RecvStatus::Value);
  EXPECT_EQ(res.error(), (CommitRefusal{refusal::NoLiveStream{}}));
  // Starts as true so that the false checked below can only have come from the reply.
  bool alive = true;
  ASSERT_EQ(probe->try_recv(alive), RecvStatus::Value);
  EXPECT_FALSE(alive);
  ASSERT_EQ(r8->try_recv(res), RecvStatus::Value);
  EXPECT_EQ(res.error(), (CommitRefusal{refusal::Superseded{9, true}}));
}

// Streams that open but die before their first callback are counted in a row. From the third death
// on the start is declared terminal and the committed source gets a fault, but the owner goes on
// reopening.
TEST(StreamOwnerTest, ThreeDeathsBeforeTheFirstCallbackFaultTheCommittedSource) {
  OwnerRig rig;
  auto reply = make_channel<CommitResult>();
  auto* dev = rig.device.get();
  rig.inbox->at(100, commit_msg(4, reply));
  // The stream is looked up when the step runs, not when it is queued, so each failure hits the
  // stream opened after the previous death.
  for (int i = 1; i <= 4; ++i) rig.inbox->at(1000 * i, [dev] { dev->current()->fail("device stopped"); });
  rig.run();

  const auto deaths = rig.records("native_audio.stream_died_before_start");
  ASSERT_EQ(deaths.size(), 4u);
  EXPECT_EQ(int_field(deaths[3], "consecutive"), 4);
  const auto terminal = rig.records("native_audio.stream_start_terminal");
  // The third and the fourth death each make a terminal record.
  ASSERT_EQ(terminal.size(), 2u);
  EXPECT_EQ(int_field(terminal[0], "consecutive"), 3);
  auto fault = rig.shared.slots.fault->get();
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->gen, 4u);
  EXPECT_EQ(fault->code, "stream_start_failed");
  // The text still says 3 after a fourth death, so the later terminal record did not rewrite the
  // fault.
  EXPECT_EQ(fault->detail,
            "the output stream died before its first render callback 3 consecutive times: the device opens but never "
            "starts, so this source cannot sound");
  EXPECT_EQ(rig.device->opens(), 5u) << "the owner reopens after every death";
  // The open at time 0 is the initial one and has another cause, so it is left out.
  for (const auto& o : rig.records("native_audio.stream_opened"))
    if (o.at_ms > 0) { EXPECT_EQ(text_field(o, "cause"), "stream_death"); }
}

TEST(StreamOwnerTest, DeathsAfterACallbackDoNotCount) {
  OwnerRig rig;
  auto reply = make_channel<CommitResult>();
  auto* dev = rig.device.get();
  rig.inbox->at(100, commit_msg(4, reply));
  for (int i = 1; i <= 3; ++i)
    rig.inbox->at(1000 * i, [dev] {
      // One rendered callback before the failure is enough to show that the stream started. The
      // order matters: three failures without it would reach the terminal count.
      dev->current()->pump(256);
      dev->current()->fail("device stopped");
    });
  rig.run();
  EXPECT_TRUE(rig.records("native_audio.stream_died_before_start").empty());
  EXPECT_FALSE(rig.shared.slots.fault->get().has_value());
}

// A backend that reports success without having asked for the render callback would leave a stream
// that plays nothing. The owner turns this into an open error of kind Other, which on an initial
// open is not retried, so the status has no retry_in_ms.
TEST(StreamOwnerTest, SuccessWithoutRenderIsAContractBreach) {
  OwnerRig rig;
  rig.device->script(OpenScript::without_render());
  rig.run();
  auto err = rig.shared.slots.open_error->get();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "backend returned Ok without calling make_render (contract breach)");
  EXPECT_EQ(err->kind, OpenErrorKind::Other);
  ASSERT_EQ(rig.statuses.size(), 1u);
  EXPECT_EQ(rig.statuses[0],
            "{\"state\":\"error\",\"error\":\"backend returned Ok without calling make_render (contract breach)\","
            "\"code\":\"other\"}");
}

TEST(StreamOwnerTest, SurroundPreferenceReopensOnlyWhenItChanges) {
  OwnerRig rig;
  // False is already the preference in force, so this message costs no reopen; the one at 2000 ms
  // changes it.
  rig.inbox->at(1000, ctl::SurroundPref{false});
  rig.inbox->at(2000, ctl::SurroundPref{true});
  rig.run();
  const auto opened = rig.records("native_audio.stream_opened");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].at_ms, 2000);
  EXPECT_EQ(text_field(opened[1], "cause"), "preference");
}

// The output goes away while a source plays and comes back later (the sound server stopped and
// started again): the owner settles Dead and says so, reopens when the front end answers the
// device's return, says the output is open, and the source plays on from where it stopped.
TEST(StreamOwnerTest, OutputAwayAndBackKeepsThePlace) {
  OwnerRig rig;
  rig.device->script(OpenScript::success());
  rig.device->script(OpenScript::fail(kGone));  // the reopen after the stream's death
  auto* dev = rig.device.get();
  auto cmd = rig.shared.cmd;
  auto reply = make_channel<CommitResult>();
  std::vector<PlayStateEvent> states;
  // Drains the shared event queue and keeps the play-state events, dropping the other kinds.
  auto collect = [&] {
    while (auto e = rig.shared.events->try_pop())
      if (auto* p = std::get_if<PlayStateEvent>(&*e)) states.push_back(*p);
  };
  // Four seconds of tone, so the source is far from its end when the output dies after one second.
  rig.inbox->at(100, commit_msg(5, reply, tone(48000 * 4)));
  rig.inbox->at(200, [&] {
    cmd->push(cmd::Play{NativeParams{}, 1, 5, 0.0});
    dev->current()->pump(48000);  // one second played
  });
  rig.inbox->at(1000, [dev] { dev->current()->fail("the server went away"); });
  // The owner has no retry scheduled after the gone failure; this message is what wakes it. The
  // script is used up by then, so the open succeeds.
  rig.inbox->at(6000, ctl::DeviceChanged{});  // the front end's answer to the server's return
  rig.inbox->at(7000, [&] {
    dev->current()->pump(512);
    // The toggle names source 5 but no position, so playback can continue at the right place only
    // if the engine kept it across the reopen.
    cmd->push(cmd::PlayPause{NativeParams{}, 2, 5});
    dev->current()->pump(4800);
  });
  rig.run();
  collect();

  ASSERT_GE(rig.statuses.size(), 3u);
  EXPECT_EQ(rig.statuses[1].rfind(R"({"state":"error","error":"no default output device","code":"device_gone")", 0), 0u)
      << rig.statuses[1];
  EXPECT_EQ(rig.statuses.back(), R"({"state":"open","sample_rate":48000})");
  EXPECT_EQ(text_field(rig.records("native_audio.stream_opened").back(), "cause"), "device_change");

  // Parked where it was heard, then resumed there on the output that came back.
  const auto lost = std::find_if(states.begin(), states.end(), [](const auto& s) { return s.reason == "device_lost"; });
  ASSERT_NE(lost, states.end());
  EXPECT_FALSE(lost->playing);
  EXPECT_NEAR(lost->pos_s, 1.0, 0.05);
  // The search starts at the loss, otherwise the playing state from before it would match.
  const auto resumed = std::find_if(lost, states.end(), [](const auto& s) { return s.playing; });
  ASSERT_NE(resumed, states.end()) << "play after the output came back";
  EXPECT_EQ(resumed->gen, 5u);
  EXPECT_NEAR(resumed->pos_s, lost->pos_s, 0.001);
  float peak = 0;
  // Looks at the current stream, the one opened at 6000 ms, so sound from before the loss does not
  // count.
  for (float v : dev->current()->played()) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 0.1f) << "the source sounds on the new stream";
}

// Opening with no default output device: a device-gone failure with nothing to retry until a
// message comes, and the front end told so.
TEST(StreamOwnerTest, NoDefaultDeviceSettlesDeadWithoutARetry) {
  OwnerRig rig;
  // Device 0 stands for no default output device in the simulation.
  rig.device->set_default_device(0);
  rig.run();
  ASSERT_EQ(rig.statuses.size(), 1u);
  EXPECT_EQ(rig.statuses[0], R"({"state":"error","error":"no default output device","code":"device_gone"})");
  EXPECT_EQ(rig.shared.slots.open_error->get(), (OpenError{"no default output device", OpenErrorKind::DeviceGone}));
  const auto fails = rig.records("native_audio.stream_open_failed");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(text_field(fails[0], "code"), "device_gone");
  EXPECT_EQ(int_field(fails[0], "retry_in_ms"), -1);
  // The failure comes before make_render is called, so no render callback exists that would have
  // to be torn down.
  EXPECT_TRUE(rig.device->renders().empty()) << "nothing was built for a device that is not there";
}

// A stream that reports an error is recorded (its text scrubbed: it may name private paths) and
// replaced.
TEST(StreamOwnerTest, StreamDeathIsRecordedAndTheOwnerReopens) {
  OwnerRig rig;
  auto* dev = rig.device.get();
  rig.inbox->at(1000, [dev] { dev->current()->fail("device at /home/someone/secret stopped"); });
  ::testing::internal::CaptureStderr();
  rig.run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Standard error carries the message as the stream gave it, while the diagnostics record below
  // carries the scrubbed text.
  EXPECT_NE(err.find("[native-audio] stream error: device at /home/someone/secret stopped\n"), std::string::npos);
  const auto died = rig.records("native_audio.stream_died");
  ASSERT_EQ(died.size(), 1u);
  EXPECT_EQ(died[0].level, diagnostics::LEVEL_WARN);
  EXPECT_EQ(text_field(died[0], "error"), diagnostics::global::scrub("device at /home/someone/secret stopped"));
  EXPECT_EQ(text_field(died[0], "error").find("secret"), std::string::npos);
  const auto opened = rig.records("native_audio.stream_opened");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(text_field(opened[1], "cause"), "stream_death");
}

// An exception while the old stream is closed must not take the owner down with it. It is recorded
// as a close panic and the reopen for the device change goes ahead, which makes two opens in
// total.
TEST(StreamOwnerTest, TeardownFailureLeavesTheOwnerRunning) {
  OwnerRig rig;
  sim::OpenScript s;
  s.throw_on_close = true;
  rig.device->script(s);
  rig.inbox->at(1000, ctl::DeviceChanged{});
  rig.run();
  EXPECT_EQ(rig.records("native_audio.stream_close_panic").size(), 1u);
  EXPECT_EQ(rig.records("native_audio.stream_opened").size(), 2u);
}

}  // namespace
}  // namespace native_audio
