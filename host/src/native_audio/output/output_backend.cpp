/*
 * Holds the text and byte conversions around an output device. A failed open's message is searched
 * for known markers, and the kind found travels with it into to_string. For the front end, the
 * default device's rate and latency are read afresh on each call and written as JSON, with null
 * for what is unknown. The last function packs channel labels into the byte record that the layout
 * parser reads.
 */
#include "native_audio/output/output_backend.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

namespace native_audio {

std::string_view open_error_kind_name(OpenErrorKind kind) {
  switch (kind) {
    case OpenErrorKind::DeviceBusy: return "device_busy";
    case OpenErrorKind::DeviceGone: return "device_gone";
    case OpenErrorKind::FormatRefused: return "format_refused";
    case OpenErrorKind::Other: return "other";
  }
  return "other";
}

OpenError OpenError::classify(std::string message) {
  // Markers of the platform error codes, in the order they are tested.
  static constexpr std::array<std::pair<std::string_view, OpenErrorKind>, 10> kMarkers{{
      {"AUDCLNT_E_DEVICE_IN_USE", OpenErrorKind::DeviceBusy},
      {"-2004287478", OpenErrorKind::DeviceBusy},
      {"0x8889000A", OpenErrorKind::DeviceBusy},
      {"AUDCLNT_E_DEVICE_INVALIDATED", OpenErrorKind::DeviceGone},
      {"-2004287484", OpenErrorKind::DeviceGone},
      {"AUDCLNT_E_ENDPOINT_CREATE_FAILED", OpenErrorKind::DeviceGone},
      {"-2004287473", OpenErrorKind::DeviceGone},
      {"no default output device", OpenErrorKind::DeviceGone},
      {"AUDCLNT_E_UNSUPPORTED_FORMAT", OpenErrorKind::FormatRefused},
      {"-2004287480", OpenErrorKind::FormatRefused},
  }};
  OpenErrorKind kind = OpenErrorKind::Other;
  // The search is by substring, so a marker counts anywhere in a longer message, and the table
  // order settles a text that holds two of them.
  for (const auto& [marker, k] : kMarkers) {
    if (message.find(marker) != std::string::npos) {
      kind = k;
      break;
    }
  }
  return OpenError{std::move(message), kind};
}

std::string OpenError::to_string() const {
  return message + " [" + std::string(open_error_kind_name(kind)) + "]";
}

namespace {
std::string json_number_or_null(std::optional<double> v) {
  // JSON has no spelling for NaN or infinity, so both become null, like a missing value.
  if (!v || !std::isfinite(*v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", *v);
  std::string s(buf);
  // %.17g keeps every double exact but prints 48000 without a point; this makes it 48000.0, so the
  // value still reads as a floating-point number.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string audio_output_changed_json(OutputDevices& devices) {
  const std::uint32_t dev = devices.default_device();
  std::optional<double> rate;
  std::optional<double> latency;
  if (dev != 0) {
    rate = devices.nominal_rate(dev);
    // Written as a negation so that NaN is rejected along with zero and negative rates.
    if (rate && !(*rate > 0)) rate.reset();
    latency = devices.latency_seconds(dev);
  }
  return "{\"sample_rate\":" + json_number_or_null(rate) + ",\"output_latency_s\":" + json_number_or_null(latency) +
         "}";
}

std::vector<std::uint8_t> layout_record_from_labels(const std::vector<std::uint32_t>& labels) {
  // A 12-byte header, then 20 bytes per channel with the label first: two labels give 52 bytes,
  // with labels at 12 and 32. Fields not written below stay zero.
  std::vector<std::uint8_t> rec(12 + 20 * labels.size(), 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) rec[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, 0);  // channel descriptions follow
  put32(8, static_cast<std::uint32_t>(labels.size()));
  for (std::size_t i = 0; i < labels.size(); ++i) put32(12 + 20 * i, labels[i]);
  return rec;
}

}  // namespace native_audio
