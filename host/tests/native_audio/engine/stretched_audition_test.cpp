// Stretched audition through the whole render step, for every speed and transposition a sound
// designer reaches for (rates 0.5, 0.75, 1.25 and 2 with the pitch kept; +-7 and +-12 semitones
// with the timing kept) on mono, stereo and 5.1 sources: the same commands give the same output,
// tones stay in tune, tones and pink noise keep the direct path's level in every 100 ms window,
// nothing falls silent through seeks, loops and path switches, and clicks stay clicks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine_harness.h"
#include "native_audio/engine/stretch_signals.h"

namespace native_audio::testing {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kWindow = kRate / 10;  // 100 ms
constexpr std::size_t kSettle = kRate / 5;   // lead-in and latency behind, before measuring
constexpr std::size_t kEventRing = 4096;

struct Setting {
  const char* name;
  double rate, semitones;
};
struct Layout {
  const char* name;
  std::size_t source, device;
  bool surround;
};

const Setting kSettings[] = {{"rate_0_5", 0.5, 0.0},   {"rate_0_75", 0.75, 0.0}, {"rate_1_25", 1.25, 0.0},
                             {"rate_2", 2.0, 0.0},      {"up_7", 1.0, 7.0},       {"down_7", 1.0, -7.0},
                             {"up_12", 1.0, 12.0},      {"down_12", 1.0, -12.0}};
const Layout kLayouts[] = {{"mono", 1, 2, false}, {"stereo", 2, 2, false}, {"surround_5_1", 6, 6, true}};

NativeParams params_of(const Setting& s) {
  NativeParams p;
  p.rate = s.rate;
  p.preserve_pitch = true;
  p.pitch_semitones = s.semitones;
  return p;
}

SharedBuffer buffer_of(const Planar& channels) {
  auto b = std::make_shared<SourceBuffer>();
  b->rate = kRate;
  b->channels = channels;
  return b;
}

Planar tones(std::size_t channels, double seconds, double hz = 1000.0) {
  return Planar(channels, tone(static_cast<std::size_t>(seconds * kRate), kRate, hz, 0.5));
}

Planar pinks(std::size_t channels, double seconds) {
  Planar p;
  for (std::size_t c = 0; c < channels; ++c)
    p.push_back(periodic_pink(static_cast<std::size_t>(seconds * kRate), kRate, 10.0, 20.0, 20000.0, 0.2,
                              21 + static_cast<std::uint32_t>(c)));
  return p;
}

// The device output split into channels, and the summed power of all of them per frame.
Planar device_channels(const std::vector<float>& interleaved, std::size_t channels) {
  Planar out(channels);
  for (std::size_t c = 0; c < channels; ++c) out[c] = channel_of(interleaved, channels, c);
  return out;
}
std::vector<float> total_amplitude(const Planar& x) {
  std::vector<float> a(x.front().size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    double s = 0;
    for (const auto& c : x) s += static_cast<double>(c[i]) * c[i];
    a[i] = static_cast<float>(std::sqrt(s));
  }
  return a;
}

class StretchedAudition : public ::testing::TestWithParam<std::tuple<Setting, Layout>> {
 protected:
  const Setting& setting() const { return std::get<0>(GetParam()); }
  const Layout& layout() const { return std::get<1>(GetParam()); }
  Harness make() const { return Harness(kRate, layout().device, layout().source, kEventRing, layout().surround); }

  // Plays the source from 0.5 s with the given parameters; the device output.
  Planar play(const Planar& source, const NativeParams& p, double seconds) const {
    Harness h = make();
    h.install(buffer_of(source));
    h.play(0.5, p);
    return device_channels(h.render(static_cast<std::size_t>(seconds * kRate)), layout().device);
  }
};

// 20 runs of the same commands give the same output, bit for bit.
TEST_P(StretchedAudition, SameCommandsGiveTheSameOutput) {
  const Planar source = tones(layout().source, 3.0, 700.0);
  auto run = [&] {
    Harness h = make();
    h.install(buffer_of(source));
    h.play(0.4, params_of(setting()));
    auto out = h.render(kRate / 4);
    h.send(cmd::Seek{params_of(setting()), h.next_seq(), 1, 1.2});
    auto more = h.render(kRate / 8);
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  const auto first = run();
  for (int i = 1; i < 20; ++i) ASSERT_EQ(run(), first) << "run " << i;
  // Played again and again on one engine, after stops, the same command sounds the same (each
  // play lands on the same phase of the engine's 128-frame blocks).
  Harness h = make();
  h.install(buffer_of(source));
  std::vector<float> once;
  for (int i = 0; i < 4; ++i) {
    h.play(0.4, params_of(setting()));
    const auto out = h.render(94 * 128);
    h.stop(params_of(setting()));
    h.render(75 * 128);  // the tail dies away
    if (i == 0) once = out;
    else EXPECT_EQ(out, once) << "play " << i;
  }
}

// Tones stay within a cent, and tones and pink noise keep the level the direct path gives the same
// material, in every 100 ms window once the voice sounds.
TEST_P(StretchedAudition, TonesStayInTuneAndLevelsMatchTheDirectPath) {
  constexpr double seconds = 1.4;
  const double rate = setting().rate;
  for (const bool noise : {false, true}) {
    SCOPED_TRACE(noise ? "pink noise" : "tone");
    const Planar source = noise ? pinks(layout().source, 4.0) : tones(layout().source, 4.0);
    const auto direct = total_amplitude(play(source, NativeParams{}, seconds * rate + 0.2));
    Harness h = make();
    h.install(buffer_of(source));
    h.play(0.5, params_of(setting()));
    const Planar out = device_channels(h.render(static_cast<std::size_t>(seconds * kRate)), layout().device);
    // The play position sounds once the lead-in is over, and the material under output frame i
    // is what the direct path played at (i - start) * rate.
    const double start = std::max(h.engine().voice().output_latency() + 0.02, 0.08) * kRate;
    const auto level = total_amplitude(out);
    double lo = 1e9, hi = -1e9;
    for (std::size_t w = kSettle; w + kWindow <= level.size(); w += kWindow) {
      const auto from = static_cast<std::size_t>((static_cast<double>(w) - start) * rate);
      const auto to = static_cast<std::size_t>((static_cast<double>(w + kWindow) - start) * rate);
      const double db = 20.0 * std::log10(rms_of(level, w, w + kWindow) / rms_of(direct, from, to));
      lo = std::min(lo, db);
      hi = std::max(hi, db);
    }
    EXPECT_GE(lo, -0.5);
    EXPECT_LE(hi, 0.5);
    if (!noise) {
      const double want = 1000.0 * std::exp2(setting().semitones / 12.0);
      EXPECT_LT(std::fabs(cents(zero_cross_hz(out[0], kSettle, out[0].size(), kRate), want)), 1.0);
    }
  }
}

// A steady tone never falls silent (no run over 2 ms below -60 dBFS) while it is switched from the
// direct path to the voice, sought on both paths, looped over a region and over a short file.
TEST_P(StretchedAudition, NoGapThroughSeeksLoopsAndSwitches) {
  constexpr std::size_t kMaxQuiet = kRate * 2 / 1000;
  constexpr float kQuiet = 0.001f;  // -60 dBFS
  const NativeParams p = params_of(setting());
  {
    SCOPED_TRACE("switch, seeks and a region loop");
    Harness h = make();
    h.install(buffer_of(tones(layout().source, 6.0, 440.0)));
    h.play(0.3);
    auto out = h.render(kRate / 5);
    auto more = [&](double s) {
      const auto m = h.render(static_cast<std::size_t>(s * kRate));
      out.insert(out.end(), m.begin(), m.end());
    };
    h.send(cmd::Seek{NativeParams{}, h.next_seq(), 1, 0.9});  // on the direct path
    more(0.2);
    h.sync(p);  // to the voice
    more(0.4);
    h.send(cmd::Seek{p, h.next_seq(), 1, 2.0});  // on the voice
    more(0.3);
    NativeParams looped = p;
    looped.region = {{2.5, 2.85}};
    looped.loop_region = true;
    h.send(cmd::Seek{looped, h.next_seq(), 1, 2.5});
    more(1.2);
    EXPECT_TRUE(h.engine().playing);
    const Planar x = device_channels(out, layout().device);
    EXPECT_LE(longest_quiet_run(x, kRate / 20, x[0].size(), kQuiet), kMaxQuiet);
  }
  {
    SCOPED_TRACE("a short file looping");
    Harness h = make();
    h.install(buffer_of(tones(layout().source, 0.6, 440.0)));
    NativeParams looped = p;
    looped.loop_file = true;
    h.play(0.1, looped);
    const Planar x = device_channels(h.render(kRate * 2), layout().device);
    EXPECT_LE(longest_quiet_run(x, kRate / 20, x[0].size(), kQuiet), kMaxQuiet);
  }
}

// A long file streamed at rate 2 with the pitch kept: segments are installed ahead of the play
// head and evicted behind it several times a second, and the voice plays on through all of it
// without a gap, seeking its kit only once (when it starts).
TEST(StretchedAuditionStreaming, StreamedAtRateTwoPlaysWithoutGaps) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    Harness h(kRate, l.device, l.source, kEventRing, l.surround);
    // 1 kHz fits whole periods into each 0.75 s segment, so the segment seams are seamless too.
    auto st = h.install_streamed(buffer_of(tones(l.source, 40.0)), kRate * 3 / 4);
    const auto segment_of = [&](double pos) { return static_cast<std::size_t>(pos * kRate) / st.seg_frames; };
    h.keep_window(st, 0, 5);
    NativeParams p;
    p.rate = 2.0;
    h.play(0.25, p);
    std::vector<float> out;
    std::uint64_t changes = 0;
    for (int step = 0; step < 150; ++step) {  // 3 s, a fill pass every 20 ms
      const auto m = h.render(kRate / 50);
      out.insert(out.end(), m.begin(), m.end());
      const std::size_t here = segment_of(h.engine().position_at(h.engine().now()));
      const std::size_t first = here > 0 ? here - 1 : 0;
      for (std::size_t i = 0; i < st.resident.size(); ++i)
        changes += st.resident[i] != (i >= first && i < first + 5);
      h.keep_window(st, first, 5);
    }
    EXPECT_GE(changes, 12u);  // the table changed many times under the voice
    EXPECT_FALSE(h.engine().held);
    EXPECT_EQ(h.engine().voice().seeks(), 1u);
    const Planar x = device_channels(out, l.device);
    EXPECT_LE(longest_quiet_run(x, kRate / 20, x[0].size(), 0.001f), kRate * 2 / 1000);
    EXPECT_LT(std::fabs(cents(zero_cross_hz(x[0], kRate / 5, x[0].size(), kRate), 1000.0)), 1.0);
  }
}

// Switching from the direct path onto the voice crossfades two renderings of one source that are
// not in phase (the voice re-synthesises it; at another pitch they share nothing), so their
// powers add: the equal-power law holds the level through the switch, where equal gains dipped it
// by 3 dB halfway. The power is averaged over many starts into pink noise, so what is measured is
// the law, not one stretch of noise.
TEST(StretchedAuditionSwitch, TheSwitchOntoTheVoiceKeepsTheLevel) {
  struct Change {
    const char* name;
    double rate, semitones;
    bool preserve_pitch;
  };
  const Change changes[] = {{"rate 1.25, pitch kept", 1.25, 0.0, true},
                            {"up 3 semitones", 1.0, 3.0, true},
                            {"varispeed 0.8", 0.8, 0.0, false}};
  const Planar source = pinks(2, 5.0);
  constexpr int kRuns = 24;
  constexpr std::size_t kMs = kRate / 1000;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    std::vector<double> power;
    std::size_t at = 0;
    for (int r = 0; r < kRuns; ++r) {
      Harness h(kRate, 2, 2);
      h.install(buffer_of(source));
      h.play(0.5 + std::fmod(r * 0.6180339887, 1.0) * 3.0);
      auto out = channel_of(h.render(kRate / 4), 2, 0);
      NativeParams p;
      p.rate = c.rate;
      p.pitch_semitones = c.semitones;
      p.preserve_pitch = c.preserve_pitch;
      h.sync(p);
      const auto more = channel_of(h.render(kRate / 4), 2, 0);
      out.insert(out.end(), more.begin(), more.end());
      ASSERT_TRUE(h.engine().stretch_active);
      const auto fade = static_cast<std::size_t>(std::llround(h.engine().fade_in_at * kRate));
      if (r == 0) {
        at = fade;
        power.assign(out.size(), 0.0);
      }
      ASSERT_EQ(fade, at);  // every run switches at the same moment after its sync
      for (std::size_t i = 0; i < out.size(); ++i) power[i] += static_cast<double>(out[i]) * out[i] / kRuns;
    }
    const auto mean = [&](std::size_t from, std::size_t to) {
      double sum = 0;
      for (std::size_t i = from; i < to; ++i) sum += power[i];
      return sum / static_cast<double>(to - from);
    };
    const double steady = mean(at - 50 * kMs, at - kMs);
    for (std::size_t i = at - 2 * kMs; i < at + 12 * kMs; i += kMs / 4)
      ASSERT_NEAR(10.0 * std::log10(mean(i - kMs / 2, i + kMs / 2) / steady), 0.0, 1.5)
          << (static_cast<double>(i) - static_cast<double>(at)) / kMs << " ms into the switch";
  }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<Setting, Layout>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Cases, StretchedAudition,
                         ::testing::Combine(::testing::ValuesIn(kSettings), ::testing::ValuesIn(kLayouts)), case_name);

// 90 % of a click's energy within 4 ms at rate 1.25 and within 8 ms at +7 semitones.
TEST(StretchedAuditionClicks, ClicksStayWithinTheirSpan) {
  struct Case {
    Setting setting;
    double span_ms;
  };
  const Case cases[] = {{{"rate 1.25", 1.25, 0.0}, 4.0}, {{"+7 semitones", 1.0, 7.0}, 8.0}};
  for (const Case& c : cases) {
    for (const Layout& l : kLayouts) {
      SCOPED_TRACE(std::string(c.setting.name) + ", " + l.name);
      Planar source(l.source, std::vector<float>(kRate * 3, 0.0f));
      constexpr std::size_t kEvery = 13001;
      for (auto& ch : source)
        for (std::size_t at = kRate / 2; at < ch.size(); at += kEvery) ch[at] = 0.8f;
      Harness h(kRate, l.device, l.source, kEventRing, l.surround);
      h.install(buffer_of(source));
      h.play(0.25, params_of(c.setting));
      const auto out = total_amplitude(device_channels(h.render(kRate * 2), l.device));
      // The play position sounds once the lead-in is over; each click where the transport puts it,
      // give or take a little.
      const double start = std::max(h.engine().voice().output_latency() + 0.02, 0.08);
      int seen = 0;
      for (std::size_t at = kRate / 2; at < kRate * 3; at += kEvery) {
        const double t = (static_cast<double>(at) / kRate - 0.25) / c.setting.rate + start;
        const auto centre = static_cast<std::size_t>(t * kRate);
        const std::size_t from = centre - kRate / 20, to = centre + kRate / 20;
        if (to > out.size()) break;
        ASSERT_GT(rms_of(out, from, to), 0.001) << "click at " << at << " missing";
        EXPECT_LE(static_cast<double>(energy_span(out, from, to, 0.9)), c.span_ms * kRate / 1000.0)
            << "click at " << at;
        ++seen;
      }
      EXPECT_GE(seen, 4);
    }
  }
}

}  // namespace
}  // namespace native_audio::testing
