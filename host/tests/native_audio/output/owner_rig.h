// A stream owner on the simulated device, driven synchronously on the test's thread under a fake
// clock: the inbox plays a timed script of messages and actions, and a wait with a deadline and
// nothing due moves the clock to the deadline. The owner ends when the script is used up and it
// would wait without limit.
#pragma once

#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "native_audio/output/simulated_device.h"
#include "native_audio/output/stream_owner.h"

namespace native_audio::testing {

using namespace std::chrono_literals;

// Both instants start one hour past the clock's epoch, so code that subtracts up to an hour from t
// still gets a time at or after the epoch. ms() counts from origin, which makes 0 the start of the
// test for script times and recorded diagnostics alike.
struct FakeTime {
  Instant t = Instant{} + std::chrono::hours(1);
  Instant origin = Instant{} + std::chrono::hours(1);
  std::int64_t ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(t - origin).count(); }
};

// Holds one time-ordered script that both receive calls consume from the front. Scripted functions
// run on the caller's thread, inside the receive call that reaches them, and are never handed to
// the owner as messages.
class ScriptInbox final : public OwnerInbox {
 public:
  using Item = std::variant<Ctl, std::function<void()>>;
  explicit ScriptInbox(FakeTime& time) : time_(time) {}

  // Inserts behind every entry due at or before the same instant, so the script stays sorted and
  // entries with equal times keep the order they were added in. With entries at 0, 10 and 20, a
  // new one at 10 lands third. Both receive calls look only at the front and depend on this order.
  void at(std::int64_t ms, Item item) {
    const Instant when = time_.origin + std::chrono::milliseconds(ms);
    auto it = script_.begin();
    while (it != script_.end() && it->first <= when) ++it;
    script_.insert(it, {when, std::move(item)});
  }
  void now(Ctl m) { at(time_.ms(), std::move(m)); }

  // Jumps the clock to the item it delivers, or to the deadline if nothing is due by then. At 0
  // with a deadline of 50, a message at 30 is returned with the clock at 30; one at 80 stays
  // queued, and the call times out at 50.
  RecvStatus recv(Ctl& out, std::optional<Instant> deadline) override {
    for (;;) {
      if (!script_.empty() && (!deadline || script_.front().first <= *deadline)) {
        // The entry is moved out and popped before its function runs, because that function may
        // add to the script and so change the deque underneath a reference.
        auto [when, item] = std::move(script_.front());
        script_.pop_front();
        // An item scheduled in the past is delivered at the present time; the clock is not set
        // back.
        if (when > time_.t) time_.t = when;
        if (auto* f = std::get_if<std::function<void()>>(&item)) {
          (*f)();
          // After a function the script is looked at again under the same deadline, since the
          // function may have queued something that is now due.
          continue;
        }
        out = std::move(std::get<Ctl>(item));
        return RecvStatus::Value;
      }
      if (deadline) {
        if (*deadline > time_.t) time_.t = *deadline;
        return RecvStatus::Timeout;
      }
      return RecvStatus::Closed;
    }
  }

  // Delivers only what is already due and leaves the clock alone. The time is read again on each
  // pass, so a function that advances it can bring further items due within the same call.
  RecvStatus try_recv(Ctl& out) override {
    while (!script_.empty() && script_.front().first <= time_.t) {
      auto item = std::move(script_.front().second);
      script_.pop_front();
      if (auto* f = std::get_if<std::function<void()>>(&item)) {
        (*f)();
        continue;
      }
      out = std::move(std::get<Ctl>(item));
      return RecvStatus::Value;
    }
    return RecvStatus::Timeout;
  }

 private:
  // A reference, so the FakeTime must outlive the inbox. OwnerRig declares time before inbox for
  // this reason: members are initialised in declaration order.
  FakeTime& time_;
  std::deque<std::pair<Instant, Item>> script_;
};

struct DiagRecord {
  std::string event;
  std::uint8_t level;
  diagnostics::Fields fields;
  std::int64_t at_ms;
};

// The callbacks stored in shared capture this or raw pointers into the rig's objects, so a rig has
// to stay at the address where it was built and outlive any use of shared.
struct OwnerRig {
  FakeTime time;
  std::shared_ptr<ScriptInbox> inbox = std::make_shared<ScriptInbox>(time);
  std::shared_ptr<sim::Device> device = std::make_shared<sim::Device>();
  std::vector<DiagRecord> diags;
  std::vector<std::string> statuses;
  owner_watchdog::Beacon beacon = owner_watchdog::Beacon::make();
  OwnerShared shared;

  OwnerRig() {
    shared.cmd = std::make_shared<CmdQueue>();
    shared.events = std::make_shared<EventQueue>(4096);
    shared.inbox = inbox;
    auto* in = inbox.get();
    // Messages sent through this join the same script at the current fake time, behind whatever is
    // already due then, and come out of a later receive call.
    shared.send_ctl = [in](Ctl m) { in->now(std::move(m)); };
    shared.dispose = std::make_shared<DisposeQueue>(4096);
    shared.beacon = beacon.owner;
    shared.elapsed_us = [this] {
      return static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(time.t - time.origin).count());
    };
    shared.emit_stream_status = [this](const std::string& s) { statuses.push_back(s); };
    shared.backend = device;
    shared.engine = std::make_shared<EngineCell>();
    shared.commands = std::make_shared<CmdReceiver>(shared.cmd);
    auto* dev = device.get();
    shared.read_output_layout = [dev] { return dev->layout_reads(); };
    shared.read_output_latency = [dev] { return dev->latency_seconds(dev->default_device()); };
    shared.now = [this] { return time.t; };
    shared.diag = [this](std::string_view e, std::uint8_t level, std::string_view, diagnostics::Fields f) {
      diags.push_back({std::string(e), level, std::move(f), time.ms()});
    };
  }

  void run() { stream_owner_loop(shared); }

  std::vector<DiagRecord> records(std::string_view event) const {
    std::vector<DiagRecord> out;
    for (const auto& d : diags)
      if (d.event == event) out.push_back(d);
    return out;
  }
};

// A missing field reads as -1, so a test that expects a real -1 cannot tell the two apart.
inline std::int64_t int_field(const DiagRecord& r, const std::string& key) {
  auto it = r.fields.find(key);
  if (it == r.fields.end()) return -1;
  return std::get<std::int64_t>(it->second.value());
}
inline std::string text_field(const DiagRecord& r, const std::string& key) {
  auto it = r.fields.find(key);
  if (it == r.fields.end()) return "<absent>";
  return std::get<std::string>(it->second.value());
}

// A short stereo tone at 48 kHz.
inline SharedBuffer tone(std::size_t frames = 4800, std::uint32_t rate = 48000, float amp = 0.5f) {
  auto b = std::make_shared<SourceBuffer>();
  b->rate = rate;
  b->channels.assign(2, std::vector<float>(frames));
  // The default 4800 frames at 48000 Hz last 0.1 s, which is 44 whole cycles of 440 Hz, so the
  // tone ends close to the zero it starts from.
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = amp * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 440.0 * i / rate));
    b->channels[0][i] = v;
    b->channels[1][i] = v;
  }
  return b;
}

// The default buffer is built anew on each call, so two commits share audio only if the caller
// passes the same buffer to both.
inline Ctl commit_msg(std::uint64_t gen, CommitReply reply, SharedBuffer buf = tone()) {
  return ctl::Commit{WholePayload{SourceLayout::absent(), std::move(buf), nullptr}, gen, std::move(reply)};
}

}  // namespace native_audio::testing
