/*
 * Checks by fixed input and expected output that a proposed region name is either cleaned into a
 * usable WAV file name or refused, and that numbered variants keep the extension.
 */
#include "native_export/region_name.h"

#include <gtest/gtest.h>

namespace native_export {
namespace {

struct NameCase {
  std::string proposed;
  // Empty when the name must be refused rather than repaired.
  std::optional<std::string> cleaned;
};

TEST(RegionName, CleaningTable) {
  // Names holding ".." are refused outright, although trimming alone would turn "..hidden.wav"
  // into "hidden.wav". Device names match in either case on the part before the first dot, so
  // "Com1.final.wav" gains an underscore while "com10.wav" does not.
  const NameCase cases[] = {
      {"Kick Drum (take 2).wav", "Kick_Drum_take_2_.wav"},
      {"take.wav", "take.wav"},
      {"TAKE.WAV", "TAKE.WAV"},
      {"a+b-c.wav", "a+b-c.wav"},
      {"snare__hit.wav", "snare_hit.wav"},
      {"x . wav", std::nullopt},          // "x_._wav" lacks the extension
      {"x.  .wav", "x._.wav"},
      {"Grüße.wav", "Gr_e.wav"},           // each non-ASCII character is one "_"; runs collapse
      {"雨の音.wav", std::nullopt},          // "_.wav" trims to "wav"
      {"x雨の音.wav", "x_.wav"},
      {"..hidden.wav", std::nullopt},
      {"a..b.wav", std::nullopt},
      {"__.wav", std::nullopt},            // "_.wav" trims to "wav"
      {"-._lead.wav", "lead.wav"},
      {"take.mp3", std::nullopt},
      {"", std::nullopt},
      {"con.wav", "_con.wav"},
      {"Com1.final.wav", "_Com1.final.wav"},
      {"lpt9.WAV", "_lpt9.WAV"},
      {"com10.wav", "com10.wav"},
      {"console.wav", "console.wav"},
      {"a/b\\c.wav", "a_b_c.wav"},
      {"name\n.wav", "name_.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proposed);
    EXPECT_EQ(clean_region_name(c.proposed), c.cleaned);
  }
}

TEST(RegionName, LengthLimit) {
  // With ".wav" this makes exactly 200 bytes; the "con." name below is also 200 until its added
  // underscore makes 201.
  const std::string stem196(196, 'a');
  EXPECT_EQ(clean_region_name(stem196 + ".wav"), stem196 + ".wav");  // 200 bytes
  EXPECT_EQ(clean_region_name(stem196 + "a.wav"), std::nullopt);      // 201 bytes
  // The device prefix counts toward the limit.
  EXPECT_EQ(clean_region_name("con." + std::string(192, 'b') + ".wav"), std::nullopt);
}

// Variant 1 is the name itself; higher numbers go before the last extension, whose case is kept.
TEST(RegionName, Variants) {
  EXPECT_EQ(region_name_variant("take.wav", 1), "take.wav");
  EXPECT_EQ(region_name_variant("take.wav", 2), "take-2.wav");
  EXPECT_EQ(region_name_variant("TAKE.WAV", 12), "TAKE-12.WAV");
  EXPECT_EQ(region_name_variant("a.b.wav", 3), "a.b-3.wav");
}

}  // namespace
}  // namespace native_export
