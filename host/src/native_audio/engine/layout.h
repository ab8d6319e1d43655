// Speaker positions of source and device channels, the device layout parsers, output resolution and
// the short layout summaries used in diagnostics. Pure functions over bytes and small vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace native_audio {

enum class SpeakerPosition : std::uint8_t {
  FrontLeft = 0,
  FrontRight = 1,
  FrontCenter = 2,
  LowFrequency = 3,
  BackLeft = 4,
  BackRight = 5,
  SideLeft = 6,
  SideRight = 7,
  BackCenter = 8,
  FrontLeftOfCenter = 9,
  FrontRightOfCenter = 10,
  NoPosition = 11,
};

// Same byte before surround placement: 0..10 as SpeakerPosition, then these three.
using RawPosition = std::uint8_t;
inline constexpr RawPosition kRawSurroundLeft = 11;
inline constexpr RawPosition kRawSurroundRight = 12;
inline constexpr RawPosition kRawOtherLabel = 13;

using Positions = std::vector<SpeakerPosition>;

struct SourceLayout {
  enum class Kind : std::uint8_t { Declared, Absent, Refused };
  Kind kind = Kind::Absent;
  Positions positions;  // only for Declared

  static SourceLayout declared(Positions p) { return {Kind::Declared, std::move(p)}; }
  static SourceLayout absent() { return {Kind::Absent, {}}; }
  static SourceLayout refused() { return {Kind::Refused, {}}; }
  bool operator==(const SourceLayout&) const = default;
};

struct ResolvedOutput {
  std::size_t front_left = 0;
  std::size_t front_right = 1;
  std::size_t active_count = 2;
  bool surround_active = false;
  bool operator==(const ResolvedOutput&) const = default;
};

// What the device layer reports for the default device.
struct OutputLayoutReads {
  std::optional<std::vector<std::uint8_t>> record;  // channel layout record or extensible mix format
  std::optional<std::pair<std::uint32_t, std::uint32_t>> preferred_stereo;  // 1-based
};

namespace layout {

std::optional<Positions> standard_channel_order(std::size_t channels);
SourceLayout classify_wav_fmt(std::span<const std::uint8_t> fmt_body, std::size_t decoder_channels);
std::optional<Positions> parse_coreaudio_layout(std::span<const std::uint8_t> record, std::size_t device_channels);
std::optional<Positions> parse_windows_mix_format(std::span<const std::uint8_t> fmt, std::size_t device_channels);
std::optional<Positions> resolve_raw(std::span<const RawPosition> raw);
Positions normalize_pairs(std::span<const SpeakerPosition> positions);
std::pair<std::size_t, std::size_t> resolve_front_pair(const std::optional<Positions>& positions, bool usable,
                                                       std::size_t preferred_left, std::size_t preferred_right,
                                                       std::size_t channels);
ResolvedOutput resolve_output(const std::optional<Positions>& positions, bool surround_wanted,
                              std::size_t preferred_left, std::size_t preferred_right, std::size_t channels);
std::string device_layout_summary(const std::optional<Positions>& positions);
std::string source_layout_summary(const SourceLayout& layout);

// Positions with no repeated known code and both fronts present.
bool positions_valid(std::span<const SpeakerPosition> normalized);

}  // namespace layout
}  // namespace native_audio
