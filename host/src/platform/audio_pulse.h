// The output device layer on the sound server (PulseAudio's asynchronous API with a threaded main
// loop; PipeWire desktops serve it too). Device ids are sink index + 1; 0 means no device. A stream
// plays at the default sink's own rate and channel map with a small buffer, cannot be moved to
// another sink (so losing its sink fails it), and its render callback runs on the main loop's
// thread ("native-audio-io", raised to an audio priority where the system grants it). Change
// notifications (default sink, sink properties, the server going away and coming back) reach the
// listener on a thread of their own, so the listener may query the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "native_audio/output/output_backend.h"

namespace platform {

class PulseOutput final : public native_audio::OutputBackend, public native_audio::OutputDevices {
 public:
  // Connects lazily, on first use; a lost connection is made again on the next call. `server`
  // names the server to use (the tests' private ones); empty, the user's default server.
  static std::shared_ptr<PulseOutput> create(std::string server = {});
  ~PulseOutput() override;

  std::variant<std::unique_ptr<native_audio::OutputStream>, native_audio::OpenError> open(
      native_audio::MakeRender make_render, native_audio::StreamErrorCallback on_error) override;

  std::uint32_t default_device() override;
  std::optional<double> nominal_rate(std::uint32_t device) override;
  std::optional<double> latency_seconds(std::uint32_t device) override;
  native_audio::OutputLayoutReads layout_reads() override;
  // Returns at once: the watcher connects and learns the current output on its own thread.
  void set_change_listener(std::function<void()> listener) override;
  // Whether the watcher the listener set up has learned the output that later changes are told
  // against (a change after that is told), waiting at most `limit` for it.
  bool wait_until_watching(std::chrono::milliseconds limit);

  struct Impl;

 private:
  explicit PulseOutput(std::string server);
  std::unique_ptr<Impl> impl_;
};

// The stream's buffer: small, so delivery is steady and the position reports stay close. Each
// time the server runs out of our samples it grows by one step, up to the cap. What it holds is
// dropped when a render call asks: the buffer is written back over the server's queue at an
// absolute index a margin past what the server takes next, crossing from what was queued there.
// The margin grows with the lateness seen lately and the point is reckoned again after the render;
// where the queue holds nothing that far ahead the buffer follows the queue, which plays out.
inline constexpr std::uint64_t kBufferTargetUs = 40'000;
inline constexpr std::uint64_t kBufferTargetCapUs = 200'000;
std::uint64_t buffer_target_after_underflow_us(std::uint64_t current_us);

// The stream latency to report: the last reported one until a measurement moves more than the
// tolerance from it (0 reported: nothing yet, the measurement is taken).
std::uint64_t steady_latency_us(std::uint64_t reported_us, std::uint64_t measured_us, std::uint64_t tolerance_us);

// The stream latency a drop of queued audio is judged by, in microseconds: the shorter of the one
// the client library interpolates and the one the server's last reading gives, run on at the sample
// rate since it was taken (it had read `read_frames` of the `written_frames` written so far,
// `reading_age_us` ago, and its sink held `sink_us`). On a starved machine the interpolation lags
// the server's reads for seconds after an underrun, by more than a drop's margin: a drop placed by
// it alone lands behind what the server has read, and the fresh render is heard from its middle.
std::uint64_t drop_latency_us(std::uint64_t interpolated_us, std::uint64_t written_frames, std::uint64_t read_frames,
                              std::uint64_t reading_age_us, std::uint64_t sink_us, std::uint32_t rate);

// The latency to expect from our stream on a sink, in microseconds, from what the sink reports:
// whether its latency follows its clients, its current and configured latency, and the total our
// stream asks for.
std::uint64_t output_latency_estimate_us(bool dynamic_latency, std::uint64_t sink_latency_us,
                                         std::uint64_t sink_configured_us, std::uint64_t stream_target_us);

// Per-channel labels (as the layout record uses them) for the sound server's channel positions.
std::uint32_t label_for_pulse_position(int position);

}  // namespace platform
