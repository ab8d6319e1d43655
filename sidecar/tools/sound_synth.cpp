/*
 * Builds mono sounds from seeded random parameters, one recipe function per category. synthesise()
 * looks the category up in the recipe table, seeds a Rand, draws a sample rate, runs the recipe,
 * then varies tone, noise floor, lead-in and level. Recipes stack filtered noise, sines, saws and
 * partials with mix() and shape them with envelope() or swell(); their absolute level is free
 * because the result is normalised afterwards. One Rand is passed by reference through the whole
 * chain, so adding, removing or skipping a draw changes everything drawn after it for the same
 * seed.
 */
#include "sound_synth.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numbers>
#include <random>

namespace sidecar_tools {
namespace {

constexpr double kTau = 2 * std::numbers::pi;

// The multiply and add, which wrap in 64 bits, spread neighbouring seeds such as 1, 2 and 3 far
// apart before they reach the engine. Every helper advances the same engine.
class Rand {
 public:
  explicit Rand(uint64_t seed) : rng_(seed * 0x9E3779B97F4A7C15ull + 12345) {}
  double uni(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  // Uniform in the logarithm, so each octave is equally likely: between 100 and 400, half the
  // draws fall below 200. Both bounds must be above zero.
  double log_uni(double lo, double hi) { return std::exp(uni(std::log(lo), std::log(hi))); }
  // Both ends are included, so an index into an array of six is integer(0, 5).
  int integer(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return uni(0, 1) < p; }
  float white() { return float(uni(-1, 1)); }

 private:
  std::mt19937_64 rng_;
};

// RBJ biquad.
struct Biquad {
  // The defaults pass the input through unchanged. z1 and z2 are the filter's memory between
  // samples; the rest are coefficients already divided by a0, which is why a0 is not kept.
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
  static Biquad make(const std::string& type, double hz, double q, double rate) {
    Biquad f;
    // Keeps the frequency clear of zero and of half the sample rate, where the formulas
    // degenerate. At 44100 Hz the ceiling is 19845 Hz.
    hz = std::clamp(hz, 10.0, rate * 0.45);
    const double w = kTau * hz / rate, c = std::cos(w), s = std::sin(w), alpha = s / (2 * q);
    double b0, b1, b2, a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
    if (type == "low") { b0 = (1 - c) / 2; b1 = 1 - c; b2 = (1 - c) / 2; }
    else if (type == "high") { b0 = (1 + c) / 2; b1 = -(1 + c); b2 = (1 + c) / 2; }
    else { b0 = alpha; b1 = 0; b2 = -alpha; }  // band pass, 0 dB peak
    f.b0 = b0 / a0; f.b1 = b1 / a0; f.b2 = b2 / a0; f.a1 = a1 / a0; f.a2 = a2 / a0;
    return f;
  }
  // Replaces the coefficients but leaves z1 and z2 alone, so a filter can be swept in the middle
  // of a sound. Assigning a fresh make() would clear the memory and put a jump in the output.
  void retune(const std::string& type, double hz, double q, double rate) {
    auto n = make(type, hz, q, rate);
    b0 = n.b0; b1 = n.b1; b2 = n.b2; a1 = n.a1; a2 = n.a2;
  }
  float run(float x) {
    double y = b0 * x + z1;
    // z1 must be updated before z2, because it needs the z2 left by the previous sample.
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return float(y);
  }
};

using Buf = std::vector<float>;

// Takes the buffer by value, so the caller's copy stays as it was, and starts from an empty filter
// memory. Any type other than "low" or "high" gives a band pass.
Buf filtered(Buf x, const std::string& type, double hz, double q, double rate) {
  auto f = Biquad::make(type, hz, q, rate);
  for (auto& v : x) v = f.run(v);
  return x;
}

Buf white(Rand& r, size_t n) {
  Buf b(n);
  for (auto& v : b) v = r.white();
  return b;
}

// Brown-ish noise: integrated white with a leak.
Buf brown(Rand& r, size_t n) {
  Buf b(n);
  double y = 0;
  for (auto& v : b) {
    // The leak bounds the running sum: 0.05 / (1 - 0.995) = 10 is the furthest it can reach. The
    // result may therefore exceed 1, and callers set its level themselves.
    y = 0.995 * y + 0.05 * r.white();
    v = float(y);
  }
  return b;
}

// Adds x, scaled, from sample `at` onwards and lengthens `into` with zeros when x runs past its
// end. Mixing into an empty buffer is thus a scaled copy, which several recipes use to start a
// sound.
void mix(Buf& into, const Buf& x, double gain, size_t at = 0) {
  if (into.size() < at + x.size()) into.resize(at + x.size(), 0);
  for (size_t i = 0; i < x.size(); ++i) into[at + i] += float(gain * x[i]);
}

// Exponential decay with time constant tau (seconds) after an attack ramp.
void envelope(Buf& x, double rate, double attack, double tau) {
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = double(i) / rate;
    const double a = attack > 0 ? std::min(1.0, t / attack) : 1.0;
    // The decay clock starts only when the attack ends, so the ramp reaches full level first. With
    // an attack of 0 the first sample is already at full level; otherwise it is 0.
    x[i] *= float(a * std::exp(-std::max(0.0, t - attack) / tau));
  }
}

// Attack, hold at full level, release at the end.
void swell(Buf& x, double rate, double attack, double release) {
  const double len = double(x.size()) / rate;
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = double(i) / rate;
    // The 1 ms floors on attack and release avoid a division by zero.
    double g = std::min(1.0, t / std::max(1e-3, attack));
    // The lower of the two ramps wins, so when they overlap full level is never reached. With a
    // length of 2 s, attack 1.2 and release 1.5, they cross at about 0.89 s with a gain near 0.74.
    g = std::min(g, (len - t) / std::max(1e-3, release));
    x[i] *= float(std::clamp(g, 0.0, 1.0));
  }
}

// Filtered white noise of `seconds`, starting at full level and decaying with `tau`.
Buf noise_burst(Rand& r, double rate, double seconds, const std::string& type, double hz, double q, double tau) {
  Buf b = filtered(white(r, size_t(seconds * rate)), type, hz, q, rate);
  envelope(b, rate, 0, tau);
  return b;
}

// A sine whose frequency glides exponentially from f0 to f1 with time constant `glide`.
Buf sweep(double rate, double seconds, double f0, double f1, double glide) {
  Buf b(size_t(seconds * rate));
  double phase = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    const double t = double(i) / rate;
    // After one `glide` about 37% of the distance remains: from 200 to 50 Hz that is 105 Hz. With
    // f0 equal to f1 this is a steady sine, which bass and drone rely on; `glide` must still not
    // be zero.
    const double f = f1 + (f0 - f1) * std::exp(-t / glide);
    // The phase is summed step by step because the frequency changes; multiplying the current
    // frequency by t would give the wrong pitch during the glide.
    phase += kTau * f / rate;
    b[i] = float(std::sin(phase));
  }
  return b;
}

// A sine gliding from f0 to f1 evenly in log frequency.
Buf chirp(double rate, double seconds, double f0, double f1) {
  Buf b(size_t(seconds * rate));
  double phase = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    // Halfway through, the frequency is the geometric mean of the ends: from 500 to 1500 Hz it
    // passes about 866 Hz. Both ends must be positive.
    phase += kTau * f0 * std::pow(f1 / f0, double(i) / double(b.size())) / rate;
    b[i] = float(std::sin(phase));
  }
  return b;
}

// Sum of partials at the given frequencies, each with its own decay.
Buf partials(Rand& r, double rate, double seconds, const std::vector<double>& hz, double tau, double spread) {
  Buf b(size_t(seconds * rate), 0);
  for (size_t p = 0; p < hz.size(); ++p) {
    // Partials too close to half the sample rate would fold back as false tones, so they are
    // dropped. A dropped partial makes no draws either, so the later random values depend on the
    // sample rate too.
    if (hz[p] >= rate * 0.45) continue;
    const double amp = r.uni(0.3, 1.0) / (1 + 0.3 * double(p));
    // Later partials are quieter and die sooner: the fifth (p = 4) has its amplitude divided by
    // 2.2 and its decay by 1.8. `spread` must stay below 1 or a decay time could reach zero or
    // turn negative.
    const double t_p = tau * r.uni(1 - spread, 1 + spread) / (1 + 0.2 * double(p));
    const double ph = r.uni(0, kTau);
    for (size_t i = 0; i < b.size(); ++i) {
      const double t = double(i) / rate;
      b[i] += float(amp * std::sin(kTau * hz[p] * t + ph) * std::exp(-t / t_p));
    }
  }
  return b;
}

// Here the phase counts cycles, not radians, and is wrapped to 0..1 before being mapped to -1..1.
// `detune_lfo` is a fraction of the pitch: 0.003 sways it by 0.3% either way.
Buf saw(double rate, double seconds, double hz, double detune_lfo = 0, double lfo_hz = 0.3) {
  Buf b(size_t(seconds * rate));
  double phase = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    const double t = double(i) / rate;
    phase += hz * (1 + detune_lfo * std::sin(kTau * lfo_hz * t)) / rate;
    phase -= std::floor(phase);
    b[i] = float(2 * phase - 1);
  }
  return b;
}

// Scales up as well as down. An all-zero or empty buffer is left as it is, since there is no peak
// to divide by.
void normalise_peak(Buf& x, double peak) {
  float m = 0;
  for (float v : x) m = std::max(m, std::fabs(v));
  if (m <= 0) return;
  for (auto& v : x) v = float(v * peak / m);
}

// A sine falling quickly to a low pitch makes the body and a few milliseconds of high-passed noise
// the beater click. Some kicks then go through tanh, which flattens the peaks and adds harmonics.
Buf kick(Rand& r, double rate) {
  const double len = r.uni(0.3, 1.0);
  Buf b = sweep(rate, len, r.uni(100, 260), r.uni(38, 70), r.uni(0.015, 0.07));
  envelope(b, rate, 0.001, r.uni(0.08, 0.45));
  const double click_seconds = r.uni(0.002, 0.006), click_hz = r.uni(1500, 5000);
  mix(b, noise_burst(r, rate, click_seconds, "high", click_hz, 0.7, 0.002), r.uni(0.05, 0.5));
  if (r.chance(0.4)) {
    const double drive = r.uni(1.5, 5);
    for (auto& v : b) v = float(std::tanh(drive * v));
  }
  return b;
}

// A short pitched body under a longer band of noise; the noise gets the larger gain, so the rattle
// dominates.
Buf snare(Rand& r, double rate) {
  const double len = r.uni(0.2, 0.6);
  Buf body = sweep(rate, len, r.uni(180, 330), r.uni(140, 220), 0.02);
  envelope(body, rate, 0.001, r.uni(0.03, 0.1));
  Buf rattle = filtered(white(r, size_t(len * rate)), "band", r.uni(2000, 6000), r.uni(0.4, 1.2), rate);
  envelope(rattle, rate, 0.001, r.uni(0.06, 0.22));
  Buf b;
  mix(b, body, r.uni(0.2, 0.8));
  mix(b, rattle, r.uni(0.8, 2.0));
  return b;
}

// Six square waves at ±0.15 sum to at most 0.9 in either direction. The phase is computed afresh
// from the sample index, so no rounding error builds up over a long cymbal.
Buf metal_cluster(Rand& r, double rate, double seconds, double base) {
  // Detuned square waves, as analogue cymbal circuits make them.
  static const double ratios[] = {1.0, 1.4471, 1.6170, 1.9265, 2.5028, 2.6637};
  Buf b(size_t(seconds * rate), 0);
  for (double ratio : ratios) {
    const double hz = base * ratio * r.uni(0.97, 1.03);
    for (size_t i = 0; i < b.size(); ++i) b[i] += std::fmod(double(i) * hz / rate, 1.0) < 0.5 ? 0.15f : -0.15f;
  }
  return b;
}

// Open or closed is decided once and sets both decay and length, so that an open hat has room to
// ring and a closed one does not trail silence.
Buf hihat(Rand& r, double rate) {
  const bool open = r.chance(0.4);
  const double tau = open ? r.uni(0.15, 0.5) : r.uni(0.015, 0.06);
  const double len = open ? r.uni(0.4, 1.2) : r.uni(0.08, 0.25);
  Buf b = white(r, size_t(len * rate));
  mix(b, metal_cluster(r, rate, len, r.uni(300, 600)), r.uni(0.2, 1.0));
  // Two high passes in series fall off twice as steeply as one, which removes most of the low end
  // of the noise and squares.
  b = filtered(filtered(b, "high", r.uni(5000, 9000), 0.7, rate), "high", r.uni(4000, 8000), 0.7, rate);
  envelope(b, rate, 0.0005, tau);
  return b;
}

Buf cymbal(Rand& r, double rate) {
  const bool ride = r.chance(0.35);
  const double len = r.uni(1.5, 4.0);
  Buf b = white(r, size_t(len * rate));
  mix(b, metal_cluster(r, rate, len, r.uni(250, 500)), r.uni(0.3, 1.0));
  b = filtered(b, "high", r.uni(2500, 5000), 0.7, rate);
  envelope(b, rate, ride ? 0.001 : r.uni(0.001, 0.01), ride ? r.uni(0.4, 1.2) : r.uni(0.6, 1.8));
  // The ride's ringing tones are added after the envelope because they carry their own decay and
  // would otherwise be faded twice.
  if (ride) mix(b, partials(r, rate, len, {r.uni(600, 900), r.uni(1500, 2200), r.uni(3000, 4200)}, r.uni(0.5, 1.5), 0.3), 0.3);
  return b;
}

// The pitch starts 1.2 to 1.6 times above its resting value and settles there, and the stick noise
// is centred two octaves above it so that it follows the size of the drum.
Buf tom(Rand& r, double rate) {
  const double f = r.log_uni(75, 320);
  const double len = r.uni(0.4, 1.2);
  Buf b = sweep(rate, len, f * r.uni(1.2, 1.6), f, r.uni(0.03, 0.12));
  envelope(b, rate, 0.001, r.uni(0.15, 0.5));
  mix(b, noise_burst(r, rate, 0.05, "band", f * 4, 1, 0.01), r.uni(0.1, 0.4));
  return b;
}

// Several bursts of noise a few milliseconds apart imitate hands that do not meet at once. They
// may overlap, since a burst can outlast the gap to the next, and mix() then sums them.
Buf clap(Rand& r, double rate) {
  const double centre = r.uni(900, 2500);
  Buf b;
  const int bursts = r.integer(3, 5);
  size_t at = 0;
  for (int i = 0; i < bursts; ++i) {
    Buf burst = white(r, size_t(r.uni(0.006, 0.012) * rate));
    envelope(burst, rate, 0, 0.004);
    mix(b, burst, r.uni(0.6, 1.0), at);
    at += size_t(r.uni(0.007, 0.014) * rate);
  }
  Buf tail = white(r, size_t(r.uni(0.15, 0.4) * rate));
  envelope(tail, rate, 0.002, r.uni(0.05, 0.15));
  // `at` has already moved one gap past the last burst, so the tail begins where another burst
  // would have.
  mix(b, tail, r.uni(0.3, 0.7), at);
  return filtered(b, "band", centre, r.uni(0.6, 1.5), rate);
}

Buf rim(Rand& r, double rate) {
  const double f = r.uni(400, 1800);
  const double len = r.uni(0.06, 0.2);
  Buf b = partials(r, rate, len, {f, f * r.uni(1.5, 2.8)}, r.uni(0.008, 0.03), 0.3);
  Buf click = filtered(white(r, size_t(0.003 * rate)), "high", 2000, 0.7, rate);
  mix(b, click, r.uni(0.3, 1.0));
  return b;
}

// Strokes start 0.12 to 0.25 s apart and last up to 0.2 s, so neighbours can overlap. Each swells
// in rather than striking.
Buf shaker(Rand& r, double rate) {
  Buf b;
  const int shakes = r.integer(1, 3);
  size_t at = 0;
  for (int i = 0; i < shakes; ++i) {
    Buf s = filtered(white(r, size_t(r.uni(0.08, 0.2) * rate)), "band", r.uni(5000, 10000), r.uni(0.8, 2), rate);
    swell(s, rate, r.uni(0.02, 0.06), r.uni(0.03, 0.1));
    mix(b, s, 1, at);
    at += size_t(r.uni(0.12, 0.25) * rate);
  }
  return b;
}

Buf bass(Rand& r, double rate) {
  const double len = r.uni(0.5, 3.0);
  const double f = r.log_uni(38, 130);
  Buf b = r.chance(0.5) ? saw(rate, len, f) : sweep(rate, len, f, f, 1);
  // Adds a sine an octave below, unless that would fall under 30 Hz: 80 Hz gets a layer at 40,
  // while 50 Hz would need 25 and is doubled at 50 instead.
  if (r.chance(0.5)) mix(b, sweep(rate, len, f / 2 < 30 ? f : f / 2, f / 2 < 30 ? f : f / 2, 1), 0.6);
  b = filtered(b, "low", r.uni(150, 900), r.uni(0.7, 3), rate);
  if (r.chance(0.5)) envelope(b, rate, 0.005, r.uni(0.3, 1.5));
  else swell(b, rate, r.uni(0.005, 0.03), r.uni(0.05, 0.2));
  return b;
}

Buf pad(Rand& r, double rate) {
  const double len = r.uni(2.0, 6.0);
  const double root = r.log_uni(110, 440);
  static const double chord[] = {1.0, 1.2599, 1.4983, 2.0, 1.3348, 1.6818};
  Buf b;
  const int voices = r.integer(3, 5);
  for (int v = 0; v < voices; ++v) {
    // Notes are drawn with repetition, so a pad of three voices may hold fewer than three
    // different pitches.
    const double f = root * chord[r.integer(0, 5)];
    mix(b, saw(rate, len, f, r.uni(0.002, 0.006), r.uni(0.1, 0.5)), 0.3);
    // The second saw is 0.3 to 1% sharp, so the pair beats slowly and sounds wide; at 440 Hz the
    // smallest offset is about 1.3 Hz.
    mix(b, saw(rate, len, f * r.uni(1.003, 1.01)), 0.2);
  }
  b = filtered(b, "low", r.uni(800, 3000), 0.7, rate);
  swell(b, rate, r.uni(0.3, 1.2), r.uni(0.5, 1.5));
  return b;
}

Buf drone(Rand& r, double rate) {
  const double len = r.uni(4.0, 9.0);
  const double f = r.log_uni(45, 180);
  Buf b = saw(rate, len, f, 0.003, r.uni(0.05, 0.2));
  mix(b, sweep(rate, len, f * 1.5, f * 1.5, 1), 0.4);
  // 2.003 rather than 2 keeps this saw drifting against the second harmonic of the first instead
  // of locking to it.
  mix(b, saw(rate, len, f * 2.003), 0.3);
  b = filtered(b, "low", r.uni(300, 1200), 1.0, rate);
  mix(b, filtered(brown(r, b.size()), "low", 400, 0.7, rate), r.uni(0, 0.5));
  swell(b, rate, r.uni(0.5, 2), r.uni(0.5, 2));
  return b;
}

Buf ambience(Rand& r, double rate) {
  const double len = r.uni(3.0, 8.0);
  Buf b = r.chance(0.5) ? brown(r, size_t(len * rate)) : filtered(white(r, size_t(len * rate)), "low", r.uni(600, 4000), 0.7, rate);
  // Brown and filtered noise come out at very different levels; a common peak gives the event
  // gains below the same meaning for both.
  normalise_peak(b, 0.5);
  const double lfo = r.uni(0.05, 0.4);
  // The bed swings between 0.2 and 1.0 of its level, so it never fades out entirely.
  for (size_t i = 0; i < b.size(); ++i) b[i] *= float(0.6 + 0.4 * std::sin(kTau * lfo * double(i) / rate));
  const int events = r.integer(0, 4);
  for (int e = 0; e < events; ++e) {
    Buf ev = filtered(white(r, size_t(0.3 * rate)), "band", r.uni(300, 3000), 2, rate);
    swell(ev, rate, 0.1, 0.15);
    // An event lasts 0.3 s and starts at least 0.4 s before the end, so it does not lengthen the
    // bed.
    mix(b, ev, r.uni(0.05, 0.2), size_t(r.uni(0, len - 0.4) * rate));
  }
  swell(b, rate, r.uni(0.2, 1), r.uni(0.2, 1));
  return b;
}

// A falling low boom and a shorter burst of noise are driven through tanh together, so that they
// squash each other as one loud event.
Buf impact(Rand& r, double rate) {
  const double len = r.uni(1.0, 3.0);
  Buf b = sweep(rate, len, r.uni(60, 120), r.uni(28, 45), r.uni(0.05, 0.2));
  envelope(b, rate, 0.002, r.uni(0.3, 1.0));
  Buf crack = filtered(white(r, size_t(len * rate)), "low", r.uni(2000, 8000), 0.7, rate);
  envelope(crack, rate, 0.001, r.uni(0.1, 0.5));
  mix(b, crack, r.uni(0.3, 0.9));
  const double drive = r.uni(1, 3);
  for (auto& v : b) v = float(std::tanh(drive * v));
  return b;
}

Buf whoosh(Rand& r, double rate) {
  const double len = r.uni(0.5, 2.2);
  Buf n = white(r, size_t(len * rate));
  const double lo = r.uni(200, 800), hi = r.uni(2000, 7000), q = r.uni(0.7, 3);
  auto f = Biquad::make("band", lo, q, rate);
  for (size_t i = 0; i < n.size(); ++i) {
    const double t = double(i) / double(n.size());
    // One half-sine arch drives both the filter and, squared, the level, so the sound is brightest
    // and loudest in the middle and silent at both ends.
    const double shape = std::sin(std::numbers::pi * t);
    // Retuning needs a sine and a cosine, so it is done every 64 samples, about 1.5 ms at 44100
    // Hz, which is short enough to sound continuous.
    if (i % 64 == 0) f.retune("band", lo + (hi - lo) * shape, q, rate);
    n[i] = float(f.run(n[i]) * shape * shape);
  }
  return n;
}

// Filter and tone both climb evenly in log frequency under a gain of t squared: a quarter of full
// level at the halfway point, and the loudest moment at the very end, with no release.
Buf riser(Rand& r, double rate) {
  const double len = r.uni(2.0, 6.0);
  Buf n = white(r, size_t(len * rate));
  const double lo = r.uni(200, 600), hi = r.uni(4000, 10000);
  auto f = Biquad::make("band", lo, 1.5, rate);
  const double f0 = r.uni(100, 300), f1 = f0 * r.uni(3, 8);
  double phase = 0;
  for (size_t i = 0; i < n.size(); ++i) {
    const double t = double(i) / double(n.size());
    if (i % 64 == 0) f.retune("band", lo * std::pow(hi / lo, t), 1.5, rate);
    phase += kTau * f0 * std::pow(f1 / f0, t) / rate;
    const double g = t * t;
    n[i] = float((f.run(n[i]) + 0.3 * std::sin(phase)) * g);
  }
  return n;
}

Buf noise(Rand& r, double rate) {
  const double len = r.uni(1.0, 5.0);
  Buf b = r.chance(0.4) ? white(r, size_t(len * rate)) : filtered(white(r, size_t(len * rate)), r.chance(0.5) ? "low" : "high", r.uni(1000, 8000), 0.7, rate);
  // The short ramps only prevent clicks at the ends; the level is otherwise constant.
  swell(b, rate, 0.01, 0.02);
  return b;
}

// A buzzing pulse train with vibrato is cut into equal syllables, and each one is passed through
// three resonances taken from a randomly chosen row of `vowels`.
Buf voice(Rand& r, double rate) {
  const double len = r.uni(0.8, 3.0);
  const double f0 = r.log_uni(90, 260);
  static const double vowels[][3] = {{730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}, {530, 1840, 2480}, {570, 840, 2410}};
  Buf src(size_t(len * rate));
  double phase = 0;
  const double vib = r.uni(4, 6.5), depth = r.uni(0.005, 0.02);
  for (size_t i = 0; i < src.size(); ++i) {
    const double t = double(i) / rate;
    phase += f0 * (1 + depth * std::sin(kTau * vib * t)) / rate;
    // One subtraction is enough because each step is far smaller than a whole cycle.
    if (phase >= 1) phase -= 1;
    // The pulse averages about 1/12, or 0.083, over a cycle, so subtracting 0.08 removes nearly
    // all of its constant offset.
    src[i] = float(std::exp(-phase * 12) - 0.08);  // glottal-like pulse
  }
  mix(src, white(r, src.size()), 0.02);
  Buf out(src.size(), 0);
  const int syllables = r.integer(1, 5);
  // Whole-number division may leave up to four samples at the end that no syllable covers; they
  // stay silent.
  const size_t seg = src.size() / size_t(syllables);
  for (int s = 0; s < syllables; ++s) {
    const auto& v = vowels[r.integer(0, 4)];
    Buf part(src.begin() + std::ptrdiff_t(s * seg), src.begin() + std::ptrdiff_t(std::min(src.size(), (s + 1) * seg)));
    Buf formed(part.size(), 0);
    // Each resonance filters the same source separately and the results are summed at 1, 1/2 and
    // 1/3, so the lowest one leads.
    for (int k = 0; k < 3; ++k) mix(formed, filtered(part, "band", v[k] * r.uni(0.9, 1.1), 8, rate), 1.0 / (1 + k));
    swell(formed, rate, 0.04, 0.06);
    mix(out, formed, 1, size_t(s) * seg);
  }
  return out;
}

// The partials are not whole multiples of the base, which is what makes the tone metallic. For a
// high base the top ones can pass the limit in partials() and are left out.
Buf metallic(Rand& r, double rate) {
  const double f = r.log_uni(250, 1500);
  const double len = r.uni(0.6, 2.5);
  std::vector<double> hz;
  for (double ratio : {1.0, 2.76, 5.40, 8.93, 13.34}) hz.push_back(f * ratio * r.uni(0.96, 1.04));
  Buf b = partials(r, rate, len, hz, r.uni(0.2, 1.2), 0.4);
  mix(b, noise_burst(r, rate, 0.02, "band", f * 3, 2, 0.005), r.uni(0.2, 0.6));
  return b;
}

// Uneven partials like those of metallic(), but with decays of tens of milliseconds, which makes a
// knock instead of a ring.
Buf wood(Rand& r, double rate) {
  const double f = r.log_uni(250, 1200);
  const double len = r.uni(0.1, 0.35);
  Buf b = partials(r, rate, len, {f, f * r.uni(2.2, 2.7), f * r.uni(3.8, 4.6)}, r.uni(0.015, 0.06), 0.3);
  mix(b, noise_burst(r, rate, 0.01, "low", 3000, 0.7, 0.003), r.uni(0.2, 0.6));
  return b;
}

Buf glass(Rand& r, double rate) {
  const double f = r.log_uni(1500, 5000);
  const double len = r.uni(0.5, 2.0);
  std::vector<double> hz;
  for (double ratio : {1.0, 1.58, 2.34, 3.1}) hz.push_back(f * ratio * r.uni(0.98, 1.02));
  Buf b = partials(r, rate, len, hz, r.uni(0.2, 0.9), 0.3);
  // Half the sounds also break: small tinkles are scattered over the first 60% of the length,
  // early enough to finish before the end.
  if (r.chance(0.5)) {
    const int shards = r.integer(3, 12);
    for (int s = 0; s < shards; ++s) {
      Buf shard = partials(r, rate, 0.08, {r.uni(2500, 9000)}, 0.02, 0.2);
      mix(b, shard, r.uni(0.2, 0.6), size_t(r.uni(0, len * 0.6) * rate));
    }
  }
  return b;
}

Buf water(Rand& r, double rate) {
  const double len = r.uni(1.0, 4.0);
  Buf b = filtered(white(r, size_t(len * rate)), "band", r.uni(500, 2500), 0.5, rate);
  // Keeps the hiss low so that the bubbles stand out from it.
  normalise_peak(b, r.uni(0.05, 0.3));
  // The count follows the length, so density does not depend on it: 2 s at 20 per second gives 40
  // bubbles.
  const int bubbles = int(len * r.uni(8, 40));
  for (int i = 0; i < bubbles; ++i) {
    const double f = r.log_uni(300, 2500), d = r.uni(0.005, 0.03);
    // A bubble is a quick upward chirp. Four decay times bring it down to about 2% of its peak, so
    // cutting it there leaves no audible step.
    Buf bub = chirp(rate, d * 4, f, f * r.uni(1.5, 3));
    envelope(bub, rate, 0.001, d);
    mix(b, bub, r.uni(0.2, 0.8), size_t(r.uni(0, len - d * 4) * rate));
  }
  return b;
}

Buf pluck(Rand& r, double rate) {
  const double f = r.log_uni(100, 800);
  const double len = r.uni(0.5, 2.0);
  // The loop holds a whole number of samples, so the pitch is only close to f: 44100 / 800 is
  // 55.125 and becomes 55. At least two are needed for the averaging below to have two different
  // neighbours.
  const size_t period = std::max<size_t>(2, size_t(rate / f));
  Buf delay = white(r, period);
  Buf b(size_t(len * rate));
  const double damp = r.uni(0.990, 0.999);
  for (size_t i = 0; i < b.size(); ++i) {
    const size_t k = i % period, k1 = (i + 1) % period;
    b[i] = delay[k];
    // Karplus-Strong string: each pass replaces a sample by the damped average of itself and its
    // neighbour, so high harmonics die first and the noise settles into a tone.
    delay[k] = float(damp * 0.5 * (delay[k] + delay[k1]));
  }
  return b;
}

// Close to whole ratios with a little jitter, plus one partial an octave below the base; long
// decays let them beat against each other.
Buf bell(Rand& r, double rate) {
  const double f = r.log_uni(250, 1400);
  const double len = r.uni(1.5, 4.0);
  std::vector<double> hz;
  for (double ratio : {0.5, 1.0, 1.2, 1.5, 2.0, 2.5, 3.0}) hz.push_back(f * ratio * r.uni(0.995, 1.005));
  return partials(r, rate, len, hz, r.uni(0.6, 2.0), 0.3);
}

Buf click(Rand& r, double rate) {
  // The buffer is mostly silence: the click itself lasts 5 ms at most, and the remainder gives the
  // analysis a sound of at least 30 ms.
  Buf b(size_t(r.uni(0.03, 0.15) * rate), 0);
  Buf c = r.chance(0.5) ? filtered(white(r, size_t(r.uni(0.001, 0.004) * rate)), "high", r.uni(1000, 6000), 0.7, rate)
                        : partials(r, rate, 0.005, {r.uni(1000, 5000)}, 0.001, 0.1);
  envelope(c, rate, 0, 0.0015);
  mix(b, c, 1);
  return b;
}

// The one list of categories: a new recipe needs only an entry here. The keys are also the labels
// that the "sounds" lists in the vocabulary are matched against, so renaming one leaves its words
// without those sounds. The static is built once even when the learner's threads arrive together,
// and is only read afterwards.
const std::map<std::string, std::function<Buf(Rand&, double)>>& recipes() {
  static const std::map<std::string, std::function<Buf(Rand&, double)>> r = {
      {"kick", kick},       {"snare", snare},     {"hi-hat", hihat}, {"cymbal", cymbal},     {"tom", tom},
      {"clap", clap},       {"rim", rim},         {"shaker", shaker}, {"bass", bass},        {"pad", pad},
      {"drone", drone},     {"ambience", ambience}, {"impact", impact}, {"whoosh", whoosh}, {"riser", riser},
      {"noise", noise},     {"voice", voice},     {"metallic", metallic}, {"wood", wood},   {"glass", glass},
      {"water", water},     {"pluck", pluck},     {"bell", bell},     {"click", click}};
  return r;
}

}  // namespace

// Taken from the recipe table, so the two cannot disagree. The order is that of the map, sorted by
// name, not the order the entries are written in.
const std::vector<std::string>& synth_categories() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& [name, f] : recipes()) n.push_back(name);
    return n;
  }();
  return names;
}

SynthSound synthesise(const std::string& category, uint64_t seed) {
  SynthSound s;
  s.category = category;
  auto it = recipes().find(category);
  // An unknown category is not reported; the caller gets a sound with no samples.
  if (it == recipes().end()) return s;
  // Mixing the category into the seed keeps seed 1 of one category from starting at the same
  // generator state as seed 1 of another.
  Rand r(seed ^ (std::hash<std::string>{}(category) * 31));
  s.rate = r.chance(0.7) ? 44100 : 48000;
  Buf b = it->second(r, double(s.rate));
  // Recordings differ in tone, room noise, level and lead-in.
  if (r.chance(0.5)) b = filtered(b, r.chance(0.5) ? "low" : "high", r.chance(0.5) ? r.uni(3000, 16000) : r.uni(20, 120), 0.7, s.rate);
  // Brings the peak to 1 first so that the noise below sits 55 to 80 dB under it, a gain of
  // roughly 0.0018 down to 0.0001, however loud the recipe was.
  normalise_peak(b, 1.0);
  Buf floor = white(r, b.size());
  mix(b, floor, std::pow(10.0, r.uni(-80, -55) / 20));
  const size_t lead = size_t(r.uni(0, 0.02) * s.rate);
  // Up to 20 ms of exact zeros, at most 882 samples at 44100 Hz. The noise floor was mixed in
  // earlier, so it starts with the sound and not with the lead-in.
  s.samples.assign(lead, 0.0f);
  s.samples.insert(s.samples.end(), b.begin(), b.end());
  // Must come last, since the noise may have raised the peak. The final peak lies between 0.1 and
  // about 0.94, so it stays below 1.
  normalise_peak(s.samples, std::pow(10.0, r.uni(-20, -0.5) / 20));
  return s;
}

}  // namespace sidecar_tools
