/*
 * Turns the channel descriptions of sources and devices into one speaker position per channel, in
 * channel order, and picks the output channels from them. The two device parsers first reduce
 * their bytes to raw codes, let resolve_raw settle the codes that depend on the other channels,
 * then pad to the device's channel count. The WAV path maps its mask straight to positions, so an
 * unpaired speaker can remain there until normalize_pairs drops it. Output resolution and the
 * summaries normalize first, then judge the result with positions_valid. No state changes between
 * calls.
 */
#include "native_audio/engine/layout.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>

namespace native_audio::layout {
namespace {

using SP = SpeakerPosition;

// Little-endian, so the bytes FE FF read as 0xFFFE. There is no bounds check: the caller must have
// made sure that at + 1 is inside the span.
std::uint16_t rd16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t rd32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// WAVE_FORMAT_EXTENSIBLE mask bit -> position code, bits 0..10.
constexpr std::array<std::uint8_t, 11> kMaskBitToPosition = {0, 1, 2, 3, 4, 5, 9, 10, 8, 6, 7};

// Labels 5 and 6 have no fixed place: they stay as the two surround codes until resolve_raw sees
// whether the layout also has a back pair. An unlisted label still yields a code, so later
// channels keep their index.
RawPosition label_to_raw(std::uint32_t label) {
  switch (label) {
    case 1: return 0;
    case 2: return 1;
    case 3: return 2;
    case 4: return 3;
    case 5: return kRawSurroundLeft;
    case 6: return kRawSurroundRight;
    case 7: return 9;
    case 8: return 10;
    case 9: return 8;
    case 10: case 55: return 6;
    case 11: case 56: return 7;
    case 33: case 63: return 4;
    case 34: case 64: return 5;
    default: return kRawOtherLabel;
  }
}

// The labels stand in channel order, and the low 16 bits of each listed tag equal the number of
// labels: 0x6D0005 gives five. An unlisted tag gives nullopt, which makes the CoreAudio parser
// reject the record.
std::optional<std::vector<std::uint32_t>> fixed_tag_labels(std::uint32_t tag) {
  using V = std::vector<std::uint32_t>;
  switch (tag) {
    case 0x640001: return V{42};
    case 0x650002: return V{1, 2};
    case 0x6C0004: case 0x840004: return V{1, 2, 5, 6};
    case 0x6D0005: return V{1, 2, 5, 6, 3};
    case 0x710003: return V{1, 2, 3};
    case 0x730004: return V{1, 2, 3, 9};
    case 0x750005: return V{1, 2, 3, 5, 6};
    case 0x790006: return V{1, 2, 3, 4, 5, 6};
    case 0x7D0007: return V{1, 2, 3, 4, 5, 6, 9};
    case 0x7E0008: return V{1, 2, 3, 4, 5, 6, 7, 8};
    case 0x800008: return V{1, 2, 3, 4, 5, 6, 33, 34};
    case 0x830003: return V{1, 2, 9};
    case 0x850003: return V{1, 2, 4};
    case 0x880004: return V{1, 2, 3, 4};
    case 0x910010: return V{1, 2, 3, 14, 10, 11, 5, 6, 13, 15, 35, 36, 44, 9, 4, 37};
    case 0xA20008: return V{1, 3, 2, 5, 6, 4, 10, 11};
    case 0xB90004: return V{1, 2, 33, 34};
    case 0xBA0005: return V{1, 2, 3, 33, 34};
    case 0xBB0006: return V{1, 2, 3, 4, 33, 34};
    case 0xBC0007: return V{1, 2, 3, 4, 9, 5, 6};
    case 0xBD0008: return V{1, 2, 3, 4, 33, 34, 5, 6};
    default: return std::nullopt;
  }
}

bool contains(std::span<const SpeakerPosition> p, SP code) {
  return std::find(p.begin(), p.end(), code) != p.end();
}

bool has_repeated_known(std::span<const SpeakerPosition> p) {
  std::array<int, 12> count{};
  for (auto c : p) {
    auto i = static_cast<std::size_t>(c);
    // NoPosition may occur on many channels, so it is not counted as a repeat.
    if (i >= 11) continue;
    if (++count[i] > 1) return true;
  }
  return false;
}

// Only lengthens: extra device channels become NoPosition, and a failed parse passes through as
// nullopt.
std::optional<Positions> fill_to(std::optional<Positions> p, std::size_t channels) {
  if (!p) return p;
  while (p->size() < channels) p->push_back(SP::NoPosition);
  return p;
}

// Indexes are 0-based. One bad index discards both: (1, 1) on two channels gives {0, 1}.
std::pair<std::size_t, std::size_t> fallback_pair(std::size_t l, std::size_t r, std::size_t channels) {
  if (l < channels && r < channels && l != r) return {l, r};
  return {0, 1};
}

}  // namespace

// Seven channels place the back center before the side pair, and four use the back pair. A count
// of 0 or above 8 has no standard order.
std::optional<Positions> standard_channel_order(std::size_t channels) {
  static const std::array<std::vector<std::uint8_t>, 9> table = {{
      {}, {2}, {0, 1}, {0, 1, 2}, {0, 1, 4, 5}, {0, 1, 2, 4, 5}, {0, 1, 2, 3, 4, 5},
      {0, 1, 2, 3, 8, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}}};
  if (channels < 1 || channels > 8) return std::nullopt;
  Positions out;
  for (auto c : table[channels]) out.push_back(static_cast<SP>(c));
  return out;
}

// Absent means the header makes no claim about speakers (not extensible, or a zero mask); refused
// means that it is too short or contradicts itself or the decoder.
SourceLayout classify_wav_fmt(std::span<const std::uint8_t> fmt, std::size_t decoder_channels) {
  if (fmt.size() < 16) return SourceLayout::refused();
  if (rd16(fmt, 0) != 0xFFFE) return SourceLayout::absent();
  // The size test must come before the read at offset 16, since a 16-byte body has passed the
  // first check.
  if (rd16(fmt, 2) != decoder_channels || fmt.size() < 40 || rd16(fmt, 16) < 22) return SourceLayout::refused();
  const std::uint32_t mask = rd32(fmt, 20);
  if (mask == 0) return SourceLayout::absent();
  // Each channel needs exactly one mask bit, and only bits 0 to 10 have a position code. Six
  // channels with mask 0x3F pass; with mask 0x1F they are refused.
  if (static_cast<std::size_t>(std::popcount(mask)) != decoder_channels || mask >= 0x800 || decoder_channels > 11)
    return SourceLayout::refused();
  Positions p;
  // Channels follow the mask bits in ascending order. Mask 0x60F gives both fronts, center, low
  // frequency, then the side pair, because bits 9 and 10 map to codes 6 and 7.
  for (unsigned bit = 0; bit < 11; ++bit)
    if (mask & (1u << bit)) p.push_back(static_cast<SP>(kMaskBitToPosition[bit]));
  return SourceLayout::declared(std::move(p));
}

// Works in two passes, because a channel's place depends on which pairs the whole layout has. The
// result has one entry per input code, so indexes still match channels. Repeated codes are kept
// here and caught later by positions_valid.
std::optional<Positions> resolve_raw(std::span<const RawPosition> raw) {
  std::array<int, 11> count{};
  int sl = 0, sr = 0;
  for (auto c : raw) {
    if (c <= 10) ++count[c];
    else if (c == kRawSurroundLeft) ++sl;
    else if (c == kRawSurroundRight) ++sr;
  }
  const bool ambiguous = sl > 0 && sr > 0;
  const bool backs = count[4] > 0 && count[5] > 0;
  const bool sides = count[6] > 0 && count[7] > 0;
  const bool fronts = count[9] > 0 && count[10] > 0;
  // The surround pair would need the back or the side places, and both are already taken.
  if (ambiguous && backs && sides) return std::nullopt;
  Positions out;
  out.reserve(raw.size());
  for (auto c : raw) {
    SP p = SP::NoPosition;
    if (c == kRawSurroundLeft) {
      // The surround pair takes the back places unless a full back pair exists, then the sides.
      // Codes {0, 1, 11, 12} end as fronts and backs; {0, 1, 4, 5, 11, 12} end as fronts, backs
      // and sides. A lone surround gets no position.
      if (ambiguous) p = backs ? SP::SideLeft : SP::BackLeft;
    } else if (c == kRawSurroundRight) {
      if (ambiguous) p = backs ? SP::SideRight : SP::BackRight;
    } else if (c > 12) {
      p = SP::NoPosition;
    } else if (c == 4 || c == 5) {
      p = backs ? static_cast<SP>(c) : SP::NoPosition;
    } else if (c == 6 || c == 7) {
      p = sides ? static_cast<SP>(c) : SP::NoPosition;
    } else if (c == 9 || c == 10) {
      p = fronts ? static_cast<SP>(c) : SP::NoPosition;
    } else {
      p = static_cast<SP>(c);
    }
    out.push_back(p);
  }
  return out;
}

std::optional<Positions> parse_coreaudio_layout(std::span<const std::uint8_t> rec, std::size_t device_channels) {
  if (rec.size() < 12) return std::nullopt;
  const std::uint32_t tag = rd32(rec, 0);
  std::vector<std::uint32_t> labels;
  if (tag == 0) {
    const std::uint64_t n = rd32(rec, 8);
    // Dividing the space left keeps a huge count from passing: a 52-byte record has room for (52 -
    // 12) / 20 = 2 descriptions of 20 bytes.
    if (n > (rec.size() - 12) / 20) return std::nullopt;
    for (std::uint64_t i = 0; i < n; ++i) labels.push_back(rd32(rec, 12 + 20 * i));
  } else if (tag == 0x10000) {
    const std::uint32_t bitmap = rd32(rec, 4);
    for (unsigned bit = 0; bit < 32; ++bit) {
      if (!(bitmap & (1u << bit))) continue;
      std::uint32_t label = 0;
      // Bit 4 becomes label 5, for example. Bits outside these ranges keep label 0 but are still
      // pushed, so each set bit uses up one channel.
      if (bit < 18) label = bit + 1;
      else if (bit == 21) label = 49;
      else if (bit >= 23 && bit <= 26) label = 51 + (bit - 23);
      labels.push_back(label);
    }
  } else if (auto fixed = fixed_tag_labels(tag)) {
    labels = std::move(*fixed);
  } else {
    return std::nullopt;
  }
  // Fewer labels than channels are padded below; more cannot be matched to the device.
  if (labels.size() > device_channels) return std::nullopt;
  std::vector<RawPosition> raw;
  for (auto l : labels) raw.push_back(label_to_raw(l));
  return fill_to(resolve_raw(raw), device_channels);
}

std::optional<Positions> parse_windows_mix_format(std::span<const std::uint8_t> fmt, std::size_t device_channels) {
  if (fmt.size() < 2 || rd16(fmt, 0) != 0xFFFE) return std::nullopt;
  if (fmt.size() < 40 || rd16(fmt, 16) < 22 || rd16(fmt, 2) != device_channels) return std::nullopt;
  const std::uint32_t mask = rd32(fmt, 20);
  if (mask == 0 || static_cast<std::size_t>(std::popcount(mask)) != device_channels) return std::nullopt;
  std::vector<RawPosition> raw;
  for (unsigned bit = 0; bit < 32; ++bit) {
    if (!(mask & (1u << bit))) continue;
    // Unlike the WAV path, higher bits do not refuse the format. Mask 0x100003 on three channels
    // gives both fronts and one channel without a position.
    raw.push_back(bit < 11 ? kMaskBitToPosition[bit] : kRawOtherLabel);
  }
  return fill_to(resolve_raw(raw), device_channels);
}

Positions normalize_pairs(std::span<const SpeakerPosition> p) {
  // Pairs are looked up in the untouched input, before the loop clears anything.
  const bool backs = contains(p, SP::BackLeft) && contains(p, SP::BackRight);
  const bool sides = contains(p, SP::SideLeft) && contains(p, SP::SideRight);
  const bool fronts = contains(p, SP::FrontLeftOfCenter) && contains(p, SP::FrontRightOfCenter);
  Positions out(p.begin(), p.end());
  for (auto& c : out) {
    if ((c == SP::BackLeft || c == SP::BackRight) && !backs) c = SP::NoPosition;
    if ((c == SP::SideLeft || c == SP::SideRight) && !sides) c = SP::NoPosition;
    if ((c == SP::FrontLeftOfCenter || c == SP::FrontRightOfCenter) && !fronts) c = SP::NoPosition;
  }
  return out;
}

// Expects the output of normalize_pairs; otherwise half a pair would count as a known position.
bool positions_valid(std::span<const SpeakerPosition> n) {
  return !has_repeated_known(n) && contains(n, SP::FrontLeft) && contains(n, SP::FrontRight);
}

std::pair<std::size_t, std::size_t> resolve_front_pair(const std::optional<Positions>& positions, bool usable,
                                                       std::size_t pl, std::size_t pr, std::size_t channels) {
  // An unusable layout, or one whose size differs from the channel count, leaves the choice to the
  // preferred pair. So does a repeat of any known position, not just of a front.
  if (positions && usable && positions->size() == channels) {
    const Positions n = normalize_pairs(*positions);
    if (!has_repeated_known(n) && contains(n, SP::FrontLeft) && contains(n, SP::FrontRight)) {
      auto l = std::find(n.begin(), n.end(), SP::FrontLeft) - n.begin();
      auto r = std::find(n.begin(), n.end(), SP::FrontRight) - n.begin();
      return {static_cast<std::size_t>(l), static_cast<std::size_t>(r)};
    }
  }
  return fallback_pair(pl, pr, channels);
}

ResolvedOutput resolve_output(const std::optional<Positions>& positions, bool surround_wanted, std::size_t pl,
                              std::size_t pr, std::size_t channels) {
  ResolvedOutput out;
  auto fb = fallback_pair(pl, pr, channels);
  out.front_left = fb.first;
  out.front_right = fb.second;
  // When surround is not wanted the positions are ignored altogether, fronts included, and
  // active_count stays at its default of 2.
  if (!positions || positions->size() != channels || !surround_wanted) return out;
  const Positions n = normalize_pairs(*positions);
  auto fp = resolve_front_pair(positions, true, pl, pr, channels);
  out.front_left = fp.first;
  out.front_right = fp.second;
  // Counts only channels with a position: a 5.1 layout padded to eight channels gives 6. A plain
  // stereo layout also passes, with a count of 2.
  if (positions_valid(n)) {
    out.active_count = static_cast<std::size_t>(
        std::count_if(n.begin(), n.end(), [](SP c) { return c != SP::NoPosition; }));
    out.surround_active = true;
  }
  return out;
}

std::string device_layout_summary(const std::optional<Positions>& positions) {
  if (!positions) return "none";
  const Positions n = normalize_pairs(*positions);
  std::vector<std::size_t> known;
  for (std::size_t i = 0; i < n.size(); ++i)
    if (n[i] != SP::NoPosition) known.push_back(i);
  if (known.empty()) return "none";
  const std::size_t count = known.size();
  // Back and side pairs count alike, so 5.1 gets the same name with either.
  const int pairs = (contains(n, SP::BackLeft) && contains(n, SP::BackRight) ? 1 : 0) +
                    (contains(n, SP::SideLeft) && contains(n, SP::SideRight) ? 1 : 0);
  const bool c = contains(n, SP::FrontCenter), lfe = contains(n, SP::LowFrequency),
             bc = contains(n, SP::BackCenter), flc = contains(n, SP::FrontLeftOfCenter);
  std::string name;
  // The names rest on counts and do not prove that both fronts exist: center, center, front left
  // reads as "3.0", and the prefix added below marks it unusable.
  if (count == 2 && !c && !lfe && !bc && !flc && pairs == 0) name = "stereo";
  else if (count == 3 && c && !lfe && !bc && !flc && pairs == 0) name = "3.0";
  else if (count == 3 && !c && lfe && !bc && !flc && pairs == 0) name = "2.1";
  else if (count == 4 && c && lfe && !bc && !flc && pairs == 0) name = "3.1";
  else if (count == 4 && !c && !lfe && !bc && !flc && pairs == 1) name = "quad";
  else if (count == 5 && c && !lfe && !bc && !flc && pairs == 1) name = "5.0";
  else if (count == 6 && c && lfe && !bc && !flc && pairs == 1) name = "5.1";
  else if (count == 7 && c && lfe && bc && !flc && pairs == 1) name = "6.1";
  else if (count == 8 && c && lfe && pairs == 1 && flc && !bc) name = "7.1(front)";
  else if (count == 8 && c && lfe && pairs == 2 && !bc && !flc) name = "7.1";
  else name = std::to_string(count) + "pos";
  // Two 20-digit indexes, the fixed text and the terminator need 45 bytes. The range runs from the
  // first to the last known channel and does not show gaps.
  char range[48];
  if (known.front() == known.back())
    std::snprintf(range, sizeof range, "@ch%zu", known.front());
  else
    std::snprintf(range, sizeof range, "@ch%zu-%zu", known.front(), known.back());
  std::string prefix = positions_valid(n) ? "" : "unusable:";
  return prefix + name + range;
}

std::string source_layout_summary(const SourceLayout& l) {
  switch (l.kind) {
    case SourceLayout::Kind::Absent: return "absent";
    case SourceLayout::Kind::Refused: return "refused";
    case SourceLayout::Kind::Declared: break;
  }
  // Reuses the device summary, then strips the validity prefix and the channel range: "5.1@ch0-5"
  // becomes "declared:5.1". Without known positions it is "declared:none".
  std::string s = device_layout_summary(l.positions);
  static const std::string prefix = "unusable:";
  while (s.rfind(prefix, 0) == 0) s.erase(0, prefix.size());
  if (auto at = s.find('@'); at != std::string::npos) s.resize(at);
  return "declared:" + s;
}

}  // namespace native_audio::layout
