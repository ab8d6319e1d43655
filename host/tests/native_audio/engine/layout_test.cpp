/*
 * Checks how speaker positions are read from raw format bytes and then turned into an output
 * choice and a short text. The two byte builders fill little-endian records field by field, so a
 * table row can break one field and leave the others valid. The results fall into three kinds: a
 * position list, nothing declared, and a refusal, and the wave-format rows keep the last two
 * apart. Positions are written as bare numbers throughout, with 11 standing in the list for a
 * channel that has no usable position.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "native_audio/engine/layout.h"

namespace native_audio {
namespace {

using SP = SpeakerPosition;

// The cast checks no range, so expectations are tied to the numeric values of the enum, and a
// renumbered enumerator changes what each row means.
Positions P(std::initializer_list<int> codes) {
  Positions p;
  for (int c : codes) p.push_back(static_cast<SP>(c));
  return p;
}

// Bytes that are not set here stay zero. A size under 40 cuts the record short, and the field
// writers then drop what does not fit: at size 16 the tag and channel count are written, but the
// cb field at offset 16 is not.
std::vector<std::uint8_t> extensible_fmt(std::uint16_t channels, std::uint32_t mask, std::size_t size = 40,
                                         std::uint16_t cb = 22, std::uint16_t tag = 0xFFFE) {
  std::vector<std::uint8_t> b(size, 0);
  // A 16-bit value is written whole or not at all, while put32 below writes as many of its bytes
  // as fit.
  auto put16 = [&](std::size_t at, std::uint16_t v) { if (at + 1 < b.size()) { b[at] = v & 0xFF; b[at + 1] = v >> 8; } };
  auto put32 = [&](std::size_t at, std::uint32_t v) { for (int i = 0; i < 4; ++i) if (at + i < b.size()) b[at + i] = (v >> (8 * i)) & 0xFF; };
  put16(0, tag);
  put16(2, channels);
  put16(16, cb);
  put32(20, mask);
  return b;
}

// The record is a 12-byte header followed by 20 bytes per label, of which the first four hold the
// label. Passing count makes the header disagree with the labels present: two labels give 52
// bytes, and a count of 3 would need 72.
std::vector<std::uint8_t> ca_record(std::uint32_t tag, std::uint32_t bitmap, const std::vector<std::uint32_t>& labels,
                                    std::optional<std::uint32_t> count = std::nullopt) {
  std::vector<std::uint8_t> b(12 + 20 * labels.size(), 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF; };
  put32(0, tag);
  put32(4, bitmap);
  put32(8, count.value_or(static_cast<std::uint32_t>(labels.size())));
  for (std::size_t i = 0; i < labels.size(); ++i) put32(12 + 20 * i, labels[i]);
  return b;
}

TEST(Layout, StandardOrder) {
  EXPECT_EQ(layout::standard_channel_order(1), P({2}));
  EXPECT_EQ(layout::standard_channel_order(4), P({0, 1, 4, 5}));
  // Seven channels put position 8 ahead of the side pair 6 and 7, so the list is not in ascending
  // order.
  EXPECT_EQ(layout::standard_channel_order(7), P({0, 1, 2, 3, 8, 6, 7}));
  EXPECT_FALSE(layout::standard_channel_order(0));
  EXPECT_FALSE(layout::standard_channel_order(9));
}

struct FmtCase {
  const char* name;
  std::vector<std::uint8_t> fmt;
  // Kept apart from the channel count inside fmt, so that a row can make the two disagree.
  std::size_t decoder_channels;
  SourceLayout expect;
};

TEST(Layout, ClassifyWavFmt) {
  std::vector<std::uint8_t> pcm18(18, 0);
  pcm18[0] = 1;
  std::vector<std::uint8_t> ext16 = extensible_fmt(2, 3, 16);
  std::vector<std::uint8_t> pcm16(16, 0);
  pcm16[0] = 1;
  // The mask is read by bit: 0x60F sets bits 0 to 3, 9 and 10, which become positions 0 to 3, 6
  // and 7, while bits 6 and 7 become 9 and 10. A mask of zero counts as absent, but a mask whose
  // bit count differs from the channels is refused, as 0x7 is for two. Bit 11 is refused even when
  // the count agrees, as in 0x803 with three channels.
  const std::vector<FmtCase> cases = {
      {"5.1 back", extensible_fmt(6, 0x3F), 6, SourceLayout::declared(P({0, 1, 2, 3, 4, 5}))},
      {"5.1 side", extensible_fmt(6, 0x60F), 6, SourceLayout::declared(P({0, 1, 2, 3, 6, 7}))},
      {"count field differs", extensible_fmt(5, 0x3F), 6, SourceLayout::refused()},
      {"plain pcm", pcm18, 2, SourceLayout::absent()},
      {"16-byte plain", pcm16, 2, SourceLayout::absent()},
      {"16-byte extensible", ext16, 2, SourceLayout::refused()},
      {"short", std::vector<std::uint8_t>(15, 0), 2, SourceLayout::refused()},
      {"39-byte extensible", extensible_fmt(2, 3, 39), 2, SourceLayout::refused()},
      {"small cbSize", extensible_fmt(2, 3, 40, 21), 2, SourceLayout::refused()},
      {"mask zero", extensible_fmt(2, 0), 2, SourceLayout::absent()},
      {"bit 11", extensible_fmt(3, 0x803), 3, SourceLayout::refused()},
      {"bits vs count", extensible_fmt(2, 0x7), 2, SourceLayout::refused()},
      {"12 channels", extensible_fmt(12, 0xFFF), 12, SourceLayout::refused()},
      {"lone back left kept", extensible_fmt(3, 0x13), 3, SourceLayout::declared(P({0, 1, 4}))},
      {"front of centre bits", extensible_fmt(4, 0xC3), 4, SourceLayout::declared(P({0, 1, 9, 10}))},
      {"back centre bit 8", extensible_fmt(3, 0x103), 3, SourceLayout::declared(P({0, 1, 8}))},
  };
  for (const auto& c : cases) EXPECT_EQ(layout::classify_wav_fmt(c.fmt, c.decoder_channels), c.expect) << c.name;
}

TEST(Layout, CoreAudioRecords) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> rec;
    std::size_t channels;
    std::optional<Positions> expect;
  };
  // Tag 0 takes positions from the labels and 0x10000 takes them from the bitmap, where 0x33 sets
  // bits 0, 1, 4 and 5. Labels 5 and 6 become the side pair 6 and 7 when 33 and 34 already hold 4
  // and 5. Channels beyond a known tag's own six are filled with 11, but more labels than channels
  // gives no layout.
  const std::vector<Case> cases = {
      {"5.1 tag on 6", ca_record(0x790006, 0, {}), 6, P({0, 1, 2, 3, 4, 5})},
      {"5.1 tag on 8", ca_record(0x790006, 0, {}), 8, P({0, 1, 2, 3, 4, 5, 11, 11})},
      {"rear and surround", ca_record(0, 0, {1, 2, 33, 34, 5, 6}), 6, P({0, 1, 4, 5, 6, 7})},
      {"no room for surround", ca_record(0, 0, {1, 2, 33, 34, 10, 11, 5, 6}), 8, std::nullopt},
      {"lone surround left", ca_record(0, 0, {1, 2, 5}), 3, P({0, 1, 11})},
      {"more labels than channels", ca_record(0, 0, {1, 2, 3}), 2, std::nullopt},
      {"count beyond bytes", ca_record(0, 0, {1, 2}, 3), 2, std::nullopt},
      {"bitmap", ca_record(0x10000, 0x33, {}), 4, P({0, 1, 4, 5})},
      {"mono tag", ca_record(0x640001, 0, {}), 1, P({11})},
      {"unknown tag", ca_record(0x12345, 0, {}), 2, std::nullopt},
      {"too short", std::vector<std::uint8_t>(11, 0), 2, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(layout::parse_coreaudio_layout(c.rec, c.channels), c.expect) << c.name;
}

TEST(Layout, MixFormat) {
  EXPECT_EQ(layout::parse_windows_mix_format(extensible_fmt(6, 0x3F), 6), P({0, 1, 2, 3, 4, 5}));
  // Bit 12 becomes position 11 here instead of causing a refusal, so an unplaced channel still
  // leaves the front pair usable.
  EXPECT_EQ(layout::parse_windows_mix_format(extensible_fmt(3, 0x1003), 3), P({0, 1, 11}));
  EXPECT_FALSE(layout::parse_windows_mix_format(extensible_fmt(6, 0x3F), 5));
  EXPECT_FALSE(layout::parse_windows_mix_format(extensible_fmt(2, 0), 2));
  // The mask and sizes are valid, so the tag of 1 is what rejects this one.
  EXPECT_FALSE(layout::parse_windows_mix_format(extensible_fmt(2, 3, 40, 22, 1), 2));
}

TEST(Layout, ResolveOutput) {
  struct Case {
    const char* name;
    std::optional<Positions> pos;
    bool surround;
    std::size_t pl, pr, channels;
    ResolvedOutput expect;
  };
  // Each result holds the left index, the right index, a channel count and the surround flag. With
  // positions 2, 3, 0, 1, 11, 11 the fronts sit at indexes 2 and 3, and the count is 4 because the
  // two 11s are left out. A repeated position, a list of the wrong length or an equal preferred
  // pair ends in plain stereo on 0 and 1.
  const std::vector<Case> cases = {
      {"no positions, preferred pair", std::nullopt, true, 2, 3, 4, {2, 3, 2, false}},
      {"no positions, bad pair", std::nullopt, true, 3, 3, 4, {0, 1, 2, false}},
      {"5.1 surround", P({0, 1, 2, 3, 4, 5}), true, 0, 1, 6, {0, 1, 6, true}},
      {"5.1 no surround", P({0, 1, 2, 3, 4, 5}), false, 0, 1, 6, {0, 1, 2, false}},
      {"fronts on 2,3", P({2, 3, 0, 1, 11, 11}), true, 0, 1, 6, {2, 3, 4, true}},
      {"repeated left", P({0, 0, 1, 2}), true, 0, 1, 4, {0, 1, 2, false}},
      {"mono device", P({11}), true, 0, 1, 1, {0, 1, 2, false}},
      {"length mismatch", P({0, 1}), true, 0, 1, 4, {0, 1, 2, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(layout::resolve_output(c.pos, c.surround, c.pl, c.pr, c.channels), c.expect) << c.name;
}

TEST(Layout, Summaries) {
  // The channel range covers the placed channels only, so 11, 11, 0, 1 reads as ch2-3. A list made
  // up of 11s reads the same as no list at all.
  const std::vector<std::pair<std::optional<Positions>, std::string>> device = {
      {P({0, 1, 2, 3, 4, 5}), "5.1@ch0-5"},
      {P({11, 11, 0, 1}), "stereo@ch2-3"},
      {P({0}), "unusable:1pos@ch0"},
      {P({0, 0, 1, 2}), "unusable:4pos@ch0-3"},
      {P({11, 11}), "none"},
      {P({11}), "none"},
      {std::nullopt, "none"},
      {P({0, 1, 2, 3, 4, 5, 6, 7}), "7.1"  "@ch0-7"},
      {P({0, 1, 2, 3, 4, 5, 9, 10}), "7.1(front)@ch0-7"},
      {P({0, 1, 2, 3, 8, 6, 7}), "6.1@ch0-6"},
      {P({0, 1, 4, 5}), "quad@ch0-3"},
      {P({0, 1, 3}), "2.1@ch0-2"},
      {P({0, 1, 4}), "stereo@ch0-1"},  // a lone back speaker is dropped by the pair rule
  };
  for (std::size_t i = 0; i < device.size(); ++i)
    EXPECT_EQ(layout::device_layout_summary(device[i].first), device[i].second) << i;
  // A repeated position still reads as stereo for a source, whereas a repeat in a device list is
  // reported as unusable.
  EXPECT_EQ(layout::source_layout_summary(SourceLayout::declared(P({0, 0}))), "declared:stereo");
  EXPECT_EQ(layout::source_layout_summary(SourceLayout::declared(P({0, 1, 2, 3, 4, 5}))), "declared:5.1");
  EXPECT_EQ(layout::source_layout_summary(SourceLayout::declared(P({11}))), "declared:none");
  EXPECT_EQ(layout::source_layout_summary(SourceLayout::absent()), "absent");
  EXPECT_EQ(layout::source_layout_summary(SourceLayout::refused()), "refused");
}

}  // namespace
}  // namespace native_audio
