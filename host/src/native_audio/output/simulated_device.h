// A simulated output device for tests: scripted open outcomes (success, each failure class,
// success without building the render, hangs at each stage), stream errors, stalls and device
// changes; its streams are pumped by hand or paced in real time on their own thread, and record
// what they played.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native_audio/output/output_backend.h"

namespace native_audio::sim {

// A point the device can hang at until the test releases it.
enum class HangAt { None, BeforeRender, InQuery, AfterRender, InClose };

struct OpenScript {
  enum class Kind { Success, Fail, SuccessWithoutRender } kind = Kind::Success;
  std::string message;  // Fail: the error text (its kind comes from the text's classification)
  HangAt hang = HangAt::None;
  bool throw_on_close = false;

  static OpenScript success() { return {}; }
  static OpenScript fail(std::string msg) { return {Kind::Fail, std::move(msg)}; }
  static OpenScript without_render() { return {Kind::SuccessWithoutRender, {}}; }
  static OpenScript hang_at(HangAt h) {
    OpenScript s;
    s.hang = h;
    return s;
  }
};

class Gate {
 public:
  void arm();
  void release();
  void wait();
  bool waiting() const { return waiting_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  std::atomic<bool> waiting_{false};
};

class Stream {
 public:
  Stream(RenderCallback render, StreamErrorCallback on_error, std::uint32_t rate, std::size_t channels)
      : render_(std::move(render)), on_error_(std::move(on_error)), rate_(rate), channels_(channels) {}
  ~Stream();
  // Renders `frames` frames and keeps them.
  void pump(std::size_t frames);
  // Calls the render step every `period` frames in real time, on its own thread.
  void start_paced(std::size_t period_frames);
  void stop_paced();
  void set_stalled(bool stalled) { stalled_.store(stalled); }
  void fail(const std::string& text);
  std::vector<float> played() const;
  std::uint64_t frames_played() const { return frames_.load(); }
  // Render calls that asked for queued audio to be dropped. Nothing is queued here (what is
  // rendered counts as played at once), so the request is only counted.
  std::uint64_t drops_asked() const { return drops_.load(); }
  std::uint32_t rate() const { return rate_; }
  std::size_t channels() const { return channels_; }
  bool closed() const { return closed_.load(); }
  void mark_closed() { closed_.store(true); }
  std::optional<double> latency_s;

 private:
  RenderCallback render_;
  StreamErrorCallback on_error_;
  std::uint32_t rate_;
  std::size_t channels_;
  mutable std::mutex mu_;
  std::vector<float> played_;
  std::atomic<std::uint64_t> frames_{0}, drops_{0};
  std::atomic<bool> stalled_{false}, closed_{false}, pacing_{false};
  std::thread pacer_;
};

class Device final : public OutputBackend, public OutputDevices {
 public:
  Device();
  ~Device() override;

  // --- test controls ---
  void script(OpenScript s);  // outcomes used in order; an empty script opens successfully
  void set_format(std::uint32_t rate, std::size_t channels);
  void set_layout(OutputLayoutReads reads);
  void set_latency(std::optional<double> seconds);
  void set_default_device(std::uint32_t id);  // 0 = none
  void notify_change();                       // runs the listener as the device layer would
  Gate& gate(HangAt at);
  std::shared_ptr<Stream> current();
  std::size_t opens() const { return opens_.load(); }
  // The rate and channels make_render was called with, per successful open.
  std::vector<std::pair<std::uint32_t, std::size_t>> renders() const;

  // --- OutputBackend ---
  std::variant<std::unique_ptr<OutputStream>, OpenError> open(MakeRender make_render,
                                                              StreamErrorCallback on_error) override;
  // --- OutputDevices ---
  std::uint32_t default_device() override;
  std::optional<double> nominal_rate(std::uint32_t device) override;
  std::optional<double> latency_seconds(std::uint32_t device) override;
  OutputLayoutReads layout_reads() override;
  void set_change_listener(std::function<void()> listener) override;

 private:
  mutable std::mutex mu_;
  std::deque<OpenScript> script_;
  std::uint32_t rate_ = 48000;
  std::size_t channels_ = 2;
  OutputLayoutReads layout_;
  std::optional<double> latency_ = 0.01;
  std::uint32_t device_ = 1;
  std::function<void()> listener_;
  std::shared_ptr<Stream> current_;
  std::vector<std::pair<std::uint32_t, std::size_t>> renders_;
  std::atomic<std::size_t> opens_{0};
  Gate gates_[5];
  std::atomic<bool> query_hang_{false};
};

}  // namespace native_audio::sim
