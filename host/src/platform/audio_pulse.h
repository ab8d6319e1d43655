// The output device layer on the sound server (PulseAudio's asynchronous API with a threaded main
// loop; PipeWire desktops serve it too). Device ids are sink index + 1; 0 means no device. A stream
// plays at the default sink's own rate and channel map with a small buffer, cannot be moved to
// another sink (so losing its sink fails it), and its render callback runs on the main loop's
// thread. Change notifications (default sink, sink properties) reach the listener on a thread of
// their own, so the listener may query the server.
#pragma once

#include <cstdint>
#include <memory>

#include "native_audio/output/output_backend.h"

namespace platform {

class PulseOutput final : public native_audio::OutputBackend, public native_audio::OutputDevices {
 public:
  // Connects lazily, on first use; a lost connection is made again on the next call.
  static std::shared_ptr<PulseOutput> create();
  ~PulseOutput() override;

  std::variant<std::unique_ptr<native_audio::OutputStream>, native_audio::OpenError> open(
      native_audio::MakeRender make_render, native_audio::StreamErrorCallback on_error) override;

  std::uint32_t default_device() override;
  std::optional<double> nominal_rate(std::uint32_t device) override;
  std::optional<double> latency_seconds(std::uint32_t device) override;
  native_audio::OutputLayoutReads layout_reads() override;
  void set_change_listener(std::function<void()> listener) override;

  struct Impl;

 private:
  PulseOutput();
  std::unique_ptr<Impl> impl_;
};

// The latency to expect from our stream on a sink, in microseconds, from what the sink reports:
// whether its latency follows its clients, its current and configured latency, and the total our
// stream asks for.
std::uint64_t output_latency_estimate_us(bool dynamic_latency, std::uint64_t sink_latency_us,
                                         std::uint64_t sink_configured_us, std::uint64_t stream_target_us);

// Per-channel labels (as the layout record uses them) for the sound server's channel positions.
std::uint32_t label_for_pulse_position(int position);

}  // namespace platform
