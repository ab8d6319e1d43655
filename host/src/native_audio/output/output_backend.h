// The output device interface the stream owner talks to. Back ends (the sound server, the simulated
// device of the tests) implement it; nothing here knows about any sound server's headers.
//
//  - OutputBackend::open(make_render, on_error): opens the default device. It must call make_render
//    exactly once, with the device's rate and channel count, before it builds the stream; the
//    callback make_render returns fills interleaved f32 buffers on the device's I/O thread and may
//    ask that audio still queued on the device be dropped (RenderResult).
//  - OutputStream: destroying it stops and closes the stream.
//  - OutputDevices: the default device's properties and a change listener.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "native_audio/engine/layout.h"

namespace native_audio {

enum class OpenErrorKind : std::uint8_t { DeviceBusy = 0, DeviceGone = 1, FormatRefused = 2, Other = 3 };

std::string_view open_error_kind_name(OpenErrorKind kind);

struct OpenError {
  std::string message;
  OpenErrorKind kind = OpenErrorKind::Other;

  // The kind the message's text indicates (first matching marker wins; "other" when none does).
  static OpenError classify(std::string message);
  // "message [kind]".
  std::string to_string() const;
  bool operator==(const OpenError&) const = default;
};

// What a render call asks of the device besides taking the samples. drop_queued: a pause, seek or
// stop took effect at the start of this buffer, so what the device still holds queued from earlier
// calls is to be dropped and this buffer heard in its place, crossing smoothly from what was
// queued; a device with nothing queued does nothing.
struct RenderResult {
  bool drop_queued = false;
};

// Fills `samples` interleaved values (frames x channels); latency_s is the device's current
// output latency when the back end knows it, latency_after_drop_s what it would be for this buffer
// if the queue were dropped (when the back end can drop it).
using RenderCallback = std::function<RenderResult(float* buffer, std::size_t samples, std::optional<double> latency_s,
                                                  std::optional<double> latency_after_drop_s)>;
using MakeRender = std::function<RenderCallback(std::uint32_t rate, std::size_t channels)>;
using StreamErrorCallback = std::function<void(const std::string& text)>;

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Stops the device stream; may throw when the back end's teardown fails. The destructor then
  // only frees what is left.
  virtual void stop() {}
};

class OutputBackend {
 public:
  virtual ~OutputBackend() = default;
  virtual void prepare_owner_thread() {}
  virtual std::variant<std::unique_ptr<OutputStream>, OpenError> open(MakeRender make_render,
                                                                      StreamErrorCallback on_error) = 0;
};

// Device id 0 means "no device".
class OutputDevices {
 public:
  virtual ~OutputDevices() = default;
  virtual std::uint32_t default_device() = 0;
  virtual std::optional<double> nominal_rate(std::uint32_t device) = 0;
  virtual std::optional<double> latency_seconds(std::uint32_t device) = 0;
  virtual OutputLayoutReads layout_reads() = 0;
  // Called on the back end's own thread whenever the default device or one of its properties
  // changes. Replaces any earlier listener.
  virtual void set_change_listener(std::function<void()> listener) = 0;
};

// The payload of "audio-output-changed" for the current default device: {"sample_rate",
// "output_latency_s"}, each null when unknown.
std::string audio_output_changed_json(OutputDevices& devices);

// A layout record (channel descriptions form) the layout parser reads, built from per-channel
// labels (1 left, 2 right, 3 centre, 4 LFE, 5/6 surround, 7/8 left/right of centre, 9 rear
// centre, 10/11 side, anything else unknown).
std::vector<std::uint8_t> layout_record_from_labels(const std::vector<std::uint32_t>& labels);

}  // namespace native_audio
