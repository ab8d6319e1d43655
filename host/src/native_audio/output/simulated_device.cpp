/*
 * Stands in for an output back end and its device queries, so that opens, hangs, stream errors and
 * device changes happen when a test asks for them. Device::open takes the next scripted outcome,
 * copies the device settings under the lock and calls make_render on the caller's thread; the
 * resulting Stream then feeds the render callback from pump or from its pacing thread. The caller
 * gets a Handle that shares the Stream with current(), so a test can still read the stream after
 * the handle has gone. Gates hold a call at a chosen stage until they are released.
 */
#include "native_audio/output/simulated_device.h"

#include <chrono>
#include <stdexcept>

namespace native_audio::sim {

void Gate::arm() {
  std::lock_guard lock(mu_);
  armed_ = true;
}
void Gate::release() {
  {
    std::lock_guard lock(mu_);
    armed_ = false;
  }
  cv_.notify_all();
}
void Gate::wait() {
  std::unique_lock lock(mu_);
  if (!armed_) return;
  // Raised while mu_ is held, and the condition wait gives mu_ up only once this thread is asleep,
  // so a release() made after waiting() reads true cannot be missed.
  waiting_.store(true);
  cv_.wait(lock, [&] { return !armed_; });
  waiting_.store(false);
}

// ---------------------------------------------------------------------------------------------

Stream::~Stream() { stop_paced(); }

void Stream::pump(std::size_t frames) {
  std::vector<float> buf(frames * channels_, 0.0f);
  if (render_(buf.data(), buf.size(), latency_s, std::nullopt).drop_queued) drops_.fetch_add(1);
  frames_.fetch_add(frames);
  std::lock_guard lock(mu_);
  played_.insert(played_.end(), buf.begin(), buf.end());
}

void Stream::start_paced(std::size_t period) {
  // A second start while pacing does nothing; assigning over a running std::thread would end the
  // process.
  if (pacing_.exchange(true)) return;
  pacer_ = std::thread([this, period] {
    using clock = std::chrono::steady_clock;
    // A period of 480 frames at 48000 Hz gives a step of 10,000,000 ns, or 10 ms.
    const auto step = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * period / rate_));
    auto next = clock::now();
    std::vector<float> buf(period * channels_, 0.0f);
    while (pacing_.load()) {
      // The deadline advances by a fixed step, so time spent rendering does not add up as drift;
      // after an overrun the late periods run back to back until the clock is caught up.
      next += step;
      std::this_thread::sleep_until(next);
      // The deadline keeps moving during a stall, so its end brings no burst of missed periods.
      if (stalled_.load() || closed_.load()) continue;
      if (render_(buf.data(), buf.size(), latency_s, std::nullopt).drop_queued) drops_.fetch_add(1);
      // Paced audio is only counted; pump is what stores samples in played_.
      frames_.fetch_add(period);
    }
  });
}

void Stream::stop_paced() {
  // Only the call that turns pacing off joins the thread, so repeated stops are harmless; the join
  // can take up to one period plus a render call.
  if (!pacing_.exchange(false)) return;
  if (pacer_.joinable()) pacer_.join();
}

void Stream::fail(const std::string& text) {
  if (on_error_) on_error_(text);
}

std::vector<float> Stream::played() const {
  std::lock_guard lock(mu_);
  return played_;
}

namespace {
class Handle final : public OutputStream {
 public:
  Handle(std::shared_ptr<Stream> s, bool throw_on_close, Gate* close_gate)
      : s_(std::move(s)), throw_(throw_on_close), gate_(close_gate) {}
  void stop() override {
    // The gate comes first, so pacing goes on while a close hangs; the scripted throw comes last,
    // once the thread has ended and the stream is marked closed.
    gate_->wait();
    s_->stop_paced();
    s_->mark_closed();
    if (throw_) throw std::runtime_error("simulated teardown failure");
  }
  ~Handle() override {
    s_->stop_paced();
    s_->mark_closed();
  }

 private:
  std::shared_ptr<Stream> s_;
  bool throw_;
  Gate* gate_;
};
}  // namespace

Device::Device() = default;
Device::~Device() {
  for (auto& g : gates_) g.release();
}

void Device::script(OpenScript s) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(s));
}
void Device::set_format(std::uint32_t rate, std::size_t channels) {
  std::lock_guard lock(mu_);
  rate_ = rate;
  channels_ = channels;
}
void Device::set_layout(OutputLayoutReads reads) {
  std::lock_guard lock(mu_);
  layout_ = std::move(reads);
}
void Device::set_latency(std::optional<double> s) {
  std::lock_guard lock(mu_);
  latency_ = s;
}
void Device::set_default_device(std::uint32_t id) {
  std::lock_guard lock(mu_);
  device_ = id;
}
void Device::notify_change() {
  std::function<void()> l;
  {
    std::lock_guard lock(mu_);
    // Copied and then called without mu_, so the listener can query this device without
    // deadlocking.
    l = listener_;
  }
  if (l) l();
}
Gate& Device::gate(HangAt at) { return gates_[static_cast<int>(at)]; }
std::shared_ptr<Stream> Device::current() {
  std::lock_guard lock(mu_);
  return current_;
}
std::vector<std::pair<std::uint32_t, std::size_t>> Device::renders() const {
  std::lock_guard lock(mu_);
  return renders_;
}

std::variant<std::unique_ptr<OutputStream>, OpenError> Device::open(MakeRender make_render,
                                                                    StreamErrorCallback on_error) {
  opens_.fetch_add(1);
  OpenScript s;
  std::uint32_t rate;
  std::size_t channels;
  std::uint32_t device;
  {
    std::lock_guard lock(mu_);
    if (!script_.empty()) {
      s = std::move(script_.front());
      script_.pop_front();
    }
    // The settings are fixed here, so a format change made while this open hangs takes effect at
    // the next open.
    rate = rate_;
    channels = channels_;
    device = device_;
  }
  if (s.hang == HangAt::BeforeRender) gate(HangAt::BeforeRender).wait();
  // Tested after the script was read, so an open without a device still uses up one entry.
  if (device == 0) return OpenError::classify("no default output device");
  if (s.kind == OpenScript::Kind::Fail) return OpenError::classify(s.message);
  if (s.kind == OpenScript::Kind::SuccessWithoutRender) {
    return std::unique_ptr<OutputStream>(std::make_unique<Handle>(
        std::make_shared<Stream>(RenderCallback{}, StreamErrorCallback{}, rate, channels), false, &gate(HangAt::InClose)));
  }
  // Set only around make_render, so only latency queries made during that call can hang.
  query_hang_.store(s.hang == HangAt::InQuery);
  RenderCallback render = make_render(rate, std::max<std::size_t>(channels, 1));
  query_hang_.store(false);
  if (s.hang == HangAt::AfterRender) gate(HangAt::AfterRender).wait();
  auto stream = std::make_shared<Stream>(std::move(render), std::move(on_error), rate, std::max<std::size_t>(channels, 1));
  {
    // Recorded only once make_render has returned and the last gate has opened; failed opens and
    // those without a render leave current_ and renders_ unchanged.
    std::lock_guard lock(mu_);
    current_ = stream;
    renders_.emplace_back(rate, std::max<std::size_t>(channels, 1));
  }
  return std::unique_ptr<OutputStream>(std::make_unique<Handle>(stream, s.throw_on_close, &gate(HangAt::InClose)));
}

std::uint32_t Device::default_device() {
  std::lock_guard lock(mu_);
  return device_;
}
std::optional<double> Device::nominal_rate(std::uint32_t device) {
  std::lock_guard lock(mu_);
  if (device == 0 || device != device_) return std::nullopt;
  return static_cast<double>(rate_);
}
std::optional<double> Device::latency_seconds(std::uint32_t device) {
  // Waits before taking mu_, so the test can still use the other controls while the query hangs.
  if (query_hang_.load()) gate(HangAt::InQuery).wait();
  std::lock_guard lock(mu_);
  if (device == 0 || device != device_) return std::nullopt;
  return latency_;
}
OutputLayoutReads Device::layout_reads() {
  std::lock_guard lock(mu_);
  return layout_;
}
void Device::set_change_listener(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

}  // namespace native_audio::sim
