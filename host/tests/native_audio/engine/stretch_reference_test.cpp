// Our kit beside the reference kit (Rubber Band), each through a stretched voice fed the same
// way: pitch, level on a tone and on pink noise, the first block after a seek, and clicks. Ours is
// held to the audition measures; the reference's figures are recorded beside ours (test
// properties "ours_<setting>_*" and "reference_<setting>_*") so a run with XML output shows them
// side by side.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "native_audio/engine/stretch_signals.h"
#include "native_audio/engine/stretch_voice.h"
#include "support/stretch_reference/rubberband_kit.h"

namespace native_audio::testing {
namespace {

constexpr std::uint32_t kRate = 48000;

struct Figures {
  double cents = 0, tone_lo = 0, tone_hi = 0, noise_lo = 0, noise_hi = 0, first_block = 0, click_ms = 0;
};

// Renders `seconds` of the voice playing `source` from 0.5 s at the rate and transposition.
Planar voice_output(bool reference, const Planar& source, double rate, double semitones, double seconds) {
  const std::size_t ch = source.size();
  auto b = std::make_shared<SourceBuffer>();
  b->rate = kRate;
  b->channels = source;
  const SegSource table = SegSource::fully_resident(b, 1);
  const Downmix vin = Downmix::make_default(ch, ch);
  StretchVoice v = reference ? StretchVoice::with_kit(kRate, ch, make_reference_stretch_kit(ch, kRate, kStretchSeed))
                             : StretchVoice::new_wide_with_split(kRate, ch);
  SegmentEdit e;
  e.src_pos = 0.5;
  e.at = 0.0;
  e.wall = 0.0;
  e.rate = rate;
  e.semitones = semitones;
  e.running = true;
  v.schedule(e, 0.0);
  Planar out(ch);
  const auto blocks = static_cast<std::size_t>(seconds * kRate / kBlockFrames);
  for (std::size_t i = 0; i < blocks; ++i) {
    v.render_block(&table, vin, static_cast<double>(i * kBlockFrames) / kRate);
    for (std::size_t c = 0; c < ch; ++c) out[c].insert(out[c].end(), v.output(c), v.output(c) + kBlockFrames);
  }
  return out;
}

Figures measure(bool reference, double rate, double semitones) {
  Figures f;
  const std::size_t settle = kRate / 5, window = kRate / 10;
  const Planar tones(2, tone(kRate * 5, kRate, 1000.0, 0.5));
  const Planar out = voice_output(reference, tones, rate, semitones, 1.5);
  const double want = 1000.0 * std::exp2(semitones / 12.0);
  f.cents = cents(zero_cross_hz(out[0], settle, out[0].size(), kRate), want);
  std::tie(f.tone_lo, f.tone_hi) = window_levels_db(out[0], settle, out[0].size(), window, 0.5 / std::sqrt(2.0));
  f.first_block = 20.0 * std::log10(std::max(rms_of(out[0], 0, 128), 1e-9) / (0.5 / std::sqrt(2.0)));
  const Planar pink{periodic_pink(kRate * 5, kRate, 10.0, 20.0, 20000.0, 0.2, 31),
                    periodic_pink(kRate * 5, kRate, 10.0, 20.0, 20000.0, 0.2, 32)};
  const Planar noise = voice_output(reference, pink, rate, semitones, 1.5);
  std::tie(f.noise_lo, f.noise_hi) = window_levels_db(noise[0], settle, noise[0].size(), window, 0.2);
  // One click in silence, well after the start: the tightest span holding 90 % of its energy.
  Planar click(2, std::vector<float>(kRate * 4, 0.0f));
  click[0][kRate * 3 / 2] = click[1][kRate * 3 / 2] = 0.8f;
  const Planar heard = voice_output(reference, click, rate, semitones, 2.5);
  f.click_ms = 1000.0 * static_cast<double>(energy_span(heard[0], 0, heard[0].size(), 0.9)) / kRate;
  return f;
}

void record(const std::string& setting, const char* who, const Figures& f) {
  std::string p = std::string(who) + "_" + setting;
  for (char& ch : p)
    if (ch == ' ' || ch == '.') ch = '_';
  ::testing::Test::RecordProperty(p + "_cents", std::to_string(f.cents));
  ::testing::Test::RecordProperty(p + "_tone_db", std::to_string(f.tone_lo) + ".." + std::to_string(f.tone_hi));
  ::testing::Test::RecordProperty(p + "_noise_db", std::to_string(f.noise_lo) + ".." + std::to_string(f.noise_hi));
  ::testing::Test::RecordProperty(p + "_first_block_db", std::to_string(f.first_block));
  ::testing::Test::RecordProperty(p + "_click_ms", std::to_string(f.click_ms));
}

struct Case {
  const char* name;
  double rate, semitones, click_ms;
};

TEST(StretchAgainstReference, OursMeetsTheMeasuresTheReferenceIsShownBeside) {
  for (const Case& c : {Case{"rate 1.25", 1.25, 0.0, 4.0}, Case{"up 7 semitones", 1.0, 7.0, 8.0},
                        Case{"rate 2", 2.0, 0.0, 8.0}, Case{"down 12 semitones", 1.0, -12.0, 8.0}}) {
    SCOPED_TRACE(c.name);
    const Figures ours = measure(false, c.rate, c.semitones);
    const Figures reference = measure(true, c.rate, c.semitones);
    record(c.name, "ours", ours);
    record(c.name, "reference", reference);
    EXPECT_LT(std::fabs(ours.cents), 1.0);
    EXPECT_GE(ours.tone_lo, -0.5);
    EXPECT_LE(ours.tone_hi, 0.5);
    EXPECT_GE(ours.noise_lo, -0.5);
    EXPECT_LE(ours.noise_hi, 0.5);
    EXPECT_NEAR(ours.first_block, 0.0, 0.5);  // sound from the first block after the seek
    EXPECT_LE(ours.click_ms, c.click_ms);
  }
}

}  // namespace
}  // namespace native_audio::testing
