/*
 * Turns mono samples into a fixed-order list of raw features, and that list into a unit vector
 * whose cosine with another tells how alike two sounds are. A model's JSON text passes through
 * read_analysis, which checks the parameters that analyse_sound later relies on without checking
 * again. analyse_sound trims the signal, measures blocks and overlapping frames, and condenses
 * them into one value per feature; standardise then applies the model's mean and scale. The
 * feature order is fixed in two places, feature_names and the end of analyse_sound, which must
 * change together. The window, mel filters and cosine table are kept per thread and rebuilt when
 * their parameters change.
 */
#include "descriptor.h"

#include "real_fft.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>
#include <tuple>

namespace sidecar {
namespace {

constexpr int kModelFormat = 2;
constexpr size_t kEnvelopeBlock = 256;  // samples per block of the fine envelope

// The order here must match the order in which analyse_sound appends the values, since a model's
// mean and scale are matched to features by position.
const char* const kSpectralNames[] = {"centroid",    "centroid_sd", "spread", "flatness", "flatness_sd",
                                      "rolloff",     "peakiness",   "flux",   "zcr",      "zcr_sd"};
const char* const kEnvelopeNames[] = {"level_sd", "crest", "attack", "decay", "sustain", "duration", "peak_position"};

double to_unit_log_hz(double hz) {
  // 20 Hz .. 20 kHz onto 0 .. 1.
  if (hz < 20) hz = 20;
  // The span is three decades, hence the 3: 200 Hz gives 1/3 and 20 kHz gives 1. Higher
  // frequencies go slightly above 1, as only the lower end is clamped.
  return std::log10(hz / 20.0) / 3.0;
}

// The two functions are inverses, so mel_bank can space its edges evenly in mel and turn them back
// into Hz.
double hz_to_mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double mel_to_hz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  // Bytes are read as unsigned, so one above 127 is not sign-extended into the high bits; the
  // product wraps modulo 2^64.
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Triangular mel filters over the power bins, as (first bin, weights) pairs.
struct MelBank {
  // weights[b][i] applies to power bin first[b] + i, so each band stores just the bins it covers.
  std::vector<size_t> first;
  std::vector<std::vector<float>> weights;
};

// Band b rises from edges[b] to its peak at edges[b + 1] and falls to edges[b + 2], so neighbours
// overlap and `bands` filters need bands + 2 edges.
MelBank mel_bank(unsigned bands, size_t n, unsigned rate) {
  MelBank bank;
  const double top = std::min(16000.0, rate / 2.0);
  const double lo = hz_to_mel(20), hi = hz_to_mel(top);
  std::vector<double> edges(bands + 2);
  for (unsigned i = 0; i < bands + 2; ++i) edges[i] = mel_to_hz(lo + (hi - lo) * i / (bands + 1));
  const double bin_hz = double(rate) / double(n);
  for (unsigned b = 0; b < bands; ++b) {
    // Rounding outwards may take in a bin just outside the triangle; the clamp below gives it
    // weight 0. The upper bin stops at n / 2, the last one of the power spectrum.
    size_t k0 = size_t(std::floor(edges[b] / bin_hz)), k1 = std::min(n / 2, size_t(std::ceil(edges[b + 2] / bin_hz)));
    std::vector<float> w;
    for (size_t k = k0; k <= k1; ++k) {
      double hz = double(k) * bin_hz, x;
      // The 1e-9 keeps the division defined should two edges coincide.
      if (hz <= edges[b + 1]) x = (hz - edges[b]) / std::max(1e-9, edges[b + 1] - edges[b]);
      else x = (edges[b + 2] - hz) / std::max(1e-9, edges[b + 2] - edges[b + 1]);
      w.push_back(float(std::clamp(x, 0.0, 1.0)));
    }
    // Narrow low filters may fall between bins: give them their nearest bin.
    bool any = std::any_of(w.begin(), w.end(), [](float x) { return x > 0; });
    if (!any) {
      // With 64-sample frames at 48 kHz, bins lie 750 Hz apart, so the lowest of 40 filters has
      // weight 0 at both bins 0 and 1 and becomes bin 0 alone with weight 1.
      k0 = std::min(n / 2, size_t(std::lround(edges[b + 1] / bin_hz)));
      w.assign(1, 1.0f);
    }
    bank.first.push_back(k0);
    bank.weights.push_back(std::move(w));
  }
  return bank;
}

// Running sums give mean and deviation without keeping the values. For 1 and 3: sum 4, sq 10, mean
// 2, variance 10 / 2 - 4 = 1. Rounding can push the variance just below 0, hence the clamp before
// the root; no values at all give 0 for both.
struct MeanSd {
  double sum = 0, sq = 0;
  size_t n = 0;
  void add(double x) { sum += x; sq += x * x; ++n; }
  double mean() const { return n ? sum / double(n) : 0; }
  double sd() const {
    if (!n) return 0;
    double m = mean();
    return std::sqrt(std::max(0.0, sq / double(n) - m * m));
  }
};

// Only band_edges_hz is required; other missing keys take the defaults given here. A missing or
// mistyped key throws, which the callers' catch turns into an error. On failure m is left partly
// filled, so callers must drop it.
std::expected<void, std::string> read_analysis(const nlohmann::json& j, DescriptorModel& m) {
  m.frame_size = j.value("frame_size", 2048u);
  m.hop_size = j.value("hop_size", 1024u);
  m.max_seconds = j.value("max_seconds", 30.0);
  m.band_edges_hz = j.at("band_edges_hz").get<std::vector<double>>();
  m.mel_bands = j.value("mel_bands", 40u);
  m.mfcc_count = j.value("mfcc_count", 13u);
  m.silence_gate_db = j.value("silence_gate_db", 50.0);
  // A model without it was learnt before near-silence counted: only digital silence is silence there.
  m.silence_below_dbfs = j.value("silence_below_dbfs", -120.0);
  // A power of two shares no bit with its predecessor: 2048 & 2047 is 0, while 3000 & 2999 is not.
  if (m.frame_size < 64 || (m.frame_size & (m.frame_size - 1)) != 0)
    return std::unexpected("frame_size must be a power of two of at least 64");
  // A hop of 0 would keep the frame loop of analyse_sound from ever advancing, and one above the
  // frame size would skip samples between frames.
  if (m.hop_size == 0 || m.hop_size > m.frame_size) return std::unexpected("hop_size out of range");
  // Written as a negation so that NaN, which fails every comparison, is refused too; the range
  // checks below do the same.
  if (!(m.max_seconds > 0)) return std::unexpected("max_seconds must be above 0");
  if (m.band_edges_hz.size() < 3) return std::unexpected("need at least two bands");
  for (size_t i = 1; i < m.band_edges_hz.size(); ++i)
    if (!(m.band_edges_hz[i] > m.band_edges_hz[i - 1])) return std::unexpected("band edges must ascend");
  if (m.mel_bands < 8 || m.mel_bands > 128) return std::unexpected("mel_bands must lie from 8 to 128");
  // At least 2, because the mean of coefficient 0 is not a feature and coefficient 1 must exist.
  if (m.mfcc_count < 2 || m.mfcc_count > m.mel_bands) return std::unexpected("mfcc_count out of range");
  if (!(m.silence_gate_db >= 20 && m.silence_gate_db <= 100))
    return std::unexpected("silence_gate_db must lie from 20 to 100");
  if (!(m.silence_below_dbfs >= -120 && m.silence_below_dbfs <= -20))
    return std::unexpected("silence_below_dbfs must lie from -120 to -20");
  return {};
}

}  // namespace

// Gives 2 * bands + 2 * mfcc_count + 16 names: 10 bands and 13 coefficients make 62. The mean of
// coefficient 0 is left out since it follows the level, but its spread is kept.
std::vector<std::string> feature_names(const DescriptorModel& m) {
  std::vector<std::string> out;
  const size_t nb = m.band_edges_hz.size() > 1 ? m.band_edges_hz.size() - 1 : 0;
  for (size_t b = 0; b < nb; ++b) out.push_back("band_" + std::to_string(b));
  for (size_t b = 0; b < nb; ++b) out.push_back("band_sd_" + std::to_string(b));
  for (const char* n : kSpectralNames) out.push_back(n);
  for (unsigned c = 1; c < m.mfcc_count; ++c) out.push_back("mfcc_" + std::to_string(c));
  for (unsigned c = 0; c < m.mfcc_count; ++c) out.push_back("mfcc_sd_" + std::to_string(c));
  for (const char* n : kEnvelopeNames) out.push_back(n);
  return out;
}

// The longer prefixes must be tested first, as "band_sd_3" also starts with "band_". A name that
// matches nothing falls into "spectral".
std::string feature_group(const std::string& name) {
  if (name.rfind("band_sd_", 0) == 0) return "band_variation";
  if (name.rfind("band_", 0) == 0) return "bands";
  if (name.rfind("mfcc_sd_", 0) == 0) return "mfcc_spread";
  if (name.rfind("mfcc_", 0) == 0) return "mfcc_mean";
  for (const char* n : kEnvelopeNames)
    if (name == n) return "envelope";
  return "spectral";
}

// Neither the format version nor the statistics are read, so mean and scale stay empty and
// dimensions() is 0.
std::expected<DescriptorModel, std::string> parse_analysis_params(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    DescriptorModel m;
    if (auto r = read_analysis(j, m); !r) return std::unexpected(r.error());
    return m;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("invalid descriptor model: ") + e.what());
  }
}

std::expected<DescriptorModel, std::string> parse_descriptor_model(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    DescriptorModel m;
    const int format = j.at("version").get<int>();
    if (format != kModelFormat)
      return std::unexpected("descriptor model version " + std::to_string(format) + " is not " +
                             std::to_string(kModelFormat));
    // Sixteen hex digits and the terminating zero.
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(text)));
    // The hash covers the whole text, so even a change of white space in the file gives a new
    // version.
    m.version = j.at("name").get<std::string>() + "/" + std::to_string(format) + "/" + hash;
    if (auto r = read_analysis(j, m); !r) return std::unexpected(r.error());
    // Names are compared in order, not just counted: the same features in another order would pair
    // each mean and scale with the wrong value.
    const auto names = feature_names(m);
    if (j.at("features").get<std::vector<std::string>>() != names)
      return std::unexpected("the model's features are not the ones this analysis computes");
    m.mean = j.at("mean").get<std::vector<float>>();
    m.scale = j.at("scale").get<std::vector<float>>();
    if (m.mean.size() != names.size() || m.scale.size() != names.size())
      return std::unexpected("mean and scale need one value per feature");
    // A scale of 0 is allowed and takes the feature out of every comparison, as its standardised
    // value is then 0.
    for (size_t i = 0; i < names.size(); ++i)
      if (!std::isfinite(m.mean[i]) || !std::isfinite(m.scale[i]) || m.scale[i] < 0)
        return std::unexpected("mean and scale must be finite, scale not negative");
    if (j.contains("words")) {
      for (auto& [word, entry] : j["words"].items()) {
        SoundWord w;
        w.group = entry.value("group", "");
        // Each prototype is taken by value, so it can be scaled in place and then moved into the
        // word.
        for (auto p : entry.at("prototypes").get<std::vector<std::vector<float>>>()) {
          if (p.size() != names.size()) return std::unexpected("prototype of \"" + word + "\" has the wrong size");
          // The file may hold prototypes of any length; here they become unit vectors like the
          // descriptors they are compared with.
          normalise(p);
          w.prototypes.push_back(std::move(p));
        }
        if (w.prototypes.empty()) return std::unexpected("word \"" + word + "\" has no prototype");
        m.words.emplace(word, std::move(w));
      }
    }
    m.rival_weight = std::clamp(j.value("rival_weight", 0.5), 0.0, 1.0);
    if (j.contains("synonyms"))
      for (auto& [jargon, word] : j["synonyms"].items()) m.synonyms[jargon] = word.get<std::string>();
    // Only the sign counts, and 0 is taken as loud.
    if (j.contains("loudness_words"))
      for (auto& [word, sign] : j["loudness_words"].items()) m.loudness_words[word] = sign.get<int>() >= 0 ? 1 : -1;
    if (j.contains("silence_words"))
      for (const auto& w : j["silence_words"]) m.silence_words.insert(w.get<std::string>());
    if (j.contains("name_words")) {
      const auto& n = j["name_words"];
      // A file may raise the minimum, but not bring it below 2.
      m.name_min_files = std::max(2u, n.value("min_files", 3u));
      if (n.contains("stop_words"))
        for (const auto& w : n["stop_words"]) m.name_stop_words.insert(w.get<std::string>());
    }
    return m;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("invalid descriptor model: ") + e.what());
  }
}

std::expected<DescriptorModel, std::string> load_descriptor_model(const std::string& models_dir) {
  // Binary mode keeps line ends untouched, so the version hash is taken over the same bytes on
  // every platform.
  std::ifstream in(models_dir + "/" + kModelFileName, std::ios::binary);
  if (!in) return std::unexpected(std::string("model file missing: ") + kModelFileName);
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_descriptor_model(ss.str());
}

// Features stay empty for unusable input, for a peak below -120 dBFS and for a peak below
// silence_below_dbfs. Only in the last case are loudness and peak filled in. Expects parameters
// that read_analysis has accepted.
SoundAnalysis analyse_sound(const DescriptorModel& m, const std::vector<float>& mono, unsigned rate) {
  SoundAnalysis out;
  const size_t nb = m.band_edges_hz.size() - 1;
  if (rate == 0 || mono.empty() || nb < 1) return out;
  // If max_seconds is shorter than one sample, the limit is 0, the peak stays 0 and the sound ends
  // as silence below.
  const size_t limit = std::min(mono.size(), size_t(m.max_seconds * rate));
  float peak = 0;
  size_t peak_at = 0;
  for (size_t i = 0; i < limit; ++i)
    if (std::fabs(mono[i]) > peak) { peak = std::fabs(mono[i]); peak_at = i; }
  if (peak < 1e-6f) return out;  // below -120 dBFS: silence
  // The sounding part: from the first to the last sample within the gate of the peak.
  const float threshold = peak * float(std::pow(10.0, -m.silence_gate_db / 20));
  // Neither scan needs a bounds check: the gate is at least 20 dB, so the threshold is at most a
  // tenth of the peak and both stop at the peak sample at the latest. Hence len is at least 1.
  size_t first = 0, last = limit - 1;
  while (std::fabs(mono[first]) < threshold) ++first;
  while (std::fabs(mono[last]) < threshold) --last;
  const float* x = mono.data() + first;
  const size_t len = last - first + 1;

  // Fine envelope: energy of 256-sample blocks.
  const size_t blocks = (len + kEnvelopeBlock - 1) / kEnvelopeBlock;
  std::vector<double> block_db(blocks);
  double total_energy = 0;
  size_t loudest_block = 0;
  for (size_t b = 0; b < blocks; ++b) {
    // The last block may be shorter; its level is averaged over its own length, so a short end
    // does not read as quieter.
    size_t s = b * kEnvelopeBlock, e = std::min(len, s + kEnvelopeBlock);
    double en = 0;
    for (size_t i = s; i < e; ++i) en += double(x[i]) * x[i];
    total_energy += en;
    // The 1e-20 keeps the logarithm finite for a block of zeros, which reads as -200 dB.
    block_db[b] = 10 * std::log10(en / double(e - s) + 1e-20);
    if (block_db[b] > block_db[loudest_block]) loudest_block = b;
  }
  // The gate hangs on the loudest block, which therefore passes it, so the divisions by `sounding`
  // below have at least one block.
  const double gate_db = block_db[loudest_block] - m.silence_gate_db;
  MeanSd level;
  double sounding_energy = 0;
  size_t sounding = 0, sustained = 0, decay_end = loudest_block;
  for (size_t b = 0; b < blocks; ++b) {
    if (block_db[b] < gate_db) continue;
    level.add(block_db[b]);
    // Levels go back to energy before averaging: blocks at -10 and -20 dB average to 0.055, or
    // -12.6 dB, not -15.
    sounding_energy += std::pow(10.0, block_db[b] / 10);
    ++sounding;
    // Sustain counts blocks within 10 dB of the loudest wherever they lie. Decay ends at the last
    // later block within 20 dB, even if the level dipped lower in between.
    if (block_db[b] >= block_db[loudest_block] - 10) ++sustained;
    if (b > loudest_block && block_db[b] >= block_db[loudest_block] - 20) decay_end = b;
  }
  out.loudness_db = 10 * std::log10(sounding_energy / double(sounding) + 1e-20);
  out.peak_db = 20 * std::log10(double(peak));
  // Nothing in it reaches an audible level (dither, hiss, a fade's tail): its
  // spectrum would pass for broadband noise, but what a listener hears is silence.
  if (out.peak_db < m.silence_below_dbfs) return out;

  // Frames over the sounding part; the last one zero-padded.
  const size_t N = m.frame_size, half = N / 2;
  // A Hann window, kept between calls and rebuilt only for another frame size.
  thread_local std::vector<float> window;
  if (window.size() != N) {
    window.resize(N);
    for (size_t i = 0; i < N; ++i) window[i] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(N)));
  }
  std::vector<size_t> band_lo(nb), band_hi(nb);
  for (size_t b = 0; b < nb; ++b) {
    // Band b covers bins band_lo up to but not including band_hi. At 48 kHz and N = 2048, a band
    // from 100 to 200 Hz takes bins 4 to 7, and the next starts at 8. A band narrower than a bin
    // still gets one, and a band above half the sample rate gets the last bin.
    band_lo[b] = std::min(half, size_t(m.band_edges_hz[b] * double(N) / rate));
    band_hi[b] = std::min(half + 1, std::max(band_lo[b] + 1, size_t(m.band_edges_hz[b + 1] * double(N) / rate)));
  }
  thread_local MelBank bank;
  thread_local std::tuple<unsigned, size_t, unsigned> bank_key;
  // The rate belongs to the key because the same filter edges fall on other bins at another rate.
  if (bank.first.empty() || bank_key != std::tuple{m.mel_bands, N, rate}) {
    bank = mel_bank(m.mel_bands, N, rate);
    bank_key = {m.mel_bands, N, rate};
  }
  std::vector<float> mel_width(m.mel_bands);
  // The summed weights of each filter turn its energy into a density for the flatness; otherwise
  // the wider high filters would make even noise look uneven.
  for (unsigned b = 0; b < m.mel_bands; ++b) {
    double s = 0;
    for (float w : bank.weights[b]) s += w;
    mel_width[b] = float(std::max(s, 1e-6));
  }
  // Row c holds the cosines of coefficient c over the mel bands; row 0 is all ones, so coefficient
  // 0 is the mean log energy.
  thread_local std::vector<float> dct;
  thread_local std::pair<unsigned, unsigned> dct_key;
  if (dct.empty() || dct_key != std::pair{m.mfcc_count, m.mel_bands}) {
    dct_key = {m.mfcc_count, m.mel_bands};
    dct.resize(size_t(m.mfcc_count) * m.mel_bands);
    for (unsigned c = 0; c < m.mfcc_count; ++c)
      for (unsigned b = 0; b < m.mel_bands; ++b)
        dct[c * m.mel_bands + b] = float(std::cos(std::numbers::pi * c * (b + 0.5) / m.mel_bands));
  }

  // Per frame: level, then band shares, centroid, spread, flatness, rolloff, peakiness, zcr, MFCCs.
  const size_t per_frame = nb + 6 + m.mfcc_count;
  // Runs in step with `values`: frame i has its level in frame_db[i] and its measures from
  // values[i * per_frame] on.
  std::vector<double> frame_db;
  std::vector<float> values;
  RealFft fft(N);
  std::vector<float> power(half + 1), mel(m.mel_bands);
  const double bin_hz = double(rate) / double(N);
  // A sound of 3000 samples with N = 2048 and hop 1024 gives frames at 0, 1024 and 2048, holding
  // 2048, 1976 and 952 samples. As len is at least 1, there is at least one frame.
  for (size_t start = 0; start < len; start += m.hop_size) {
    const size_t avail = std::min(N, len - start);
    float* in = fft.input();
    double energy = 0;
    size_t crossings = 0;
    for (size_t i = 0; i < avail; ++i) {
      float v = x[start + i];
      energy += double(v) * v;
      // Zero counts as positive. Energy and crossings are taken before the window is applied, so
      // its fade does not lower them.
      if (i && ((v >= 0) != (x[start + i - 1] >= 0))) ++crossings;
      in[i] = v * window[i];
    }
    for (size_t i = avail; i < N; ++i) in[i] = 0;
    fft.power(power.data());
    // Divides by N even for a padded frame, so a half-filled one reads 3 dB lower and drops below
    // the gate sooner.
    frame_db.push_back(10 * std::log10(energy / double(N) + 1e-20));
    const size_t row = values.size();
    values.resize(row + per_frame);
    // Taken after the resize, which may move the storage; it must not be kept into the next frame.
    float* f = values.data() + row;
    double total = 0, weighted = 0, maxbin = 0;
    for (size_t k = 0; k <= half; ++k) {
      total += power[k];
      weighted += power[k] * (double(k) * bin_hz);
      maxbin = std::max(maxbin, double(power[k]));
    }
    total = std::max(total, 1e-30);
    const double centroid = weighted / total;
    double var = 0, acc = 0;
    // Stays at the top bin if the running sum never reaches 85 %, as in a frame of zeros.
    size_t roll_bin = half;
    bool rolled = false;
    // Needs its own pass, since the spread is measured around the centroid and the rolloff against
    // the total.
    for (size_t k = 0; k <= half; ++k) {
      double d = double(k) * bin_hz - centroid;
      var += power[k] * d * d;
      acc += power[k];
      if (!rolled && acc >= 0.85 * total) { roll_bin = k; rolled = true; }
    }
    double band_total = 1e-30;
    for (size_t b = 0; b < nb; ++b) {
      double e = 0;
      for (size_t k = band_lo[b]; k < band_hi[b]; ++k) e += power[k];
      f[b] = float(e);
      band_total += e;
    }
    for (size_t b = 0; b < nb; ++b) f[b] = float(f[b] / band_total);  // loudness-free band shape
    // Mel energies, with a floor relative to the frame so level never shifts the shape.
    double mel_max = 0;
    for (unsigned b = 0; b < m.mel_bands; ++b) {
      double e = 0;
      const auto& w = bank.weights[b];
      for (size_t i = 0; i < w.size(); ++i) e += w[i] * power[bank.first[b] + i];
      mel[b] = float(e);
      mel_max = std::max(mel_max, e);
    }
    // Holds each band to at most 80 dB below the frame's strongest; the 1e-30 keeps the logarithm
    // finite when the whole frame is zero.
    const double floor = std::max(mel_max * 1e-8, 1e-30);
    double log_density_sum = 0, density_sum = 0;
    for (unsigned b = 0; b < m.mel_bands; ++b) {
      double e = std::max(double(mel[b]), floor);
      double density = e / mel_width[b];
      log_density_sum += std::log(density);
      density_sum += density;
      mel[b] = float(std::log(e));
    }
    // Geometric over arithmetic mean of the densities: 1 when all are equal, near 0 when one
    // dominates. Densities 1 and 4 give 2 / 2.5 = 0.8.
    const double flatness = std::exp(log_density_sum / m.mel_bands) / (density_sum / m.mel_bands);
    // The slots filled from here on are read back below as sp to sp + 5 and then mf, so a new
    // measure must shift both and per_frame.
    size_t v = nb;
    f[v++] = float(to_unit_log_hz(centroid));
    f[v++] = float(to_unit_log_hz(std::sqrt(var / total)));
    f[v++] = float(flatness);
    f[v++] = float(to_unit_log_hz(double(roll_bin) * bin_hz));
    f[v++] = float(std::log10(maxbin / total + 1e-12));
    // The root spreads out low rates: 512 crossings in 2048 samples are 0.25 and become 0.5.
    f[v++] = float(std::sqrt(double(crossings) / double(std::max<size_t>(1, avail))));
    for (unsigned c = 0; c < m.mfcc_count; ++c) {
      double s = 0;
      for (unsigned b = 0; b < m.mel_bands; ++b) s += dct[c * m.mel_bands + b] * mel[b];
      f[v++] = float(s / m.mel_bands);
    }
  }
  const double loudest = *std::max_element(frame_db.begin(), frame_db.end());
  // Near-silent frames (gaps inside the sound) say nothing about it.
  std::vector<MeanSd> stat(per_frame);
  MeanSd flux;
  const float* prev = nullptr;
  for (size_t i = 0; i < frame_db.size(); ++i) {
    if (frame_db[i] < loudest - m.silence_gate_db) continue;
    const float* f = values.data() + i * per_frame;
    for (size_t k = 0; k < per_frame; ++k) stat[k].add(f[k]);
    // prev is the last frame kept, so frames on either side of a gap are compared too. Shares
    // going from 0.5 and 0.5 to 0.8 and 0.2 add 0.6. With a single frame the flux is 0.
    if (prev) {
      double d = 0;
      for (size_t b = 0; b < nb; ++b) d += std::fabs(double(f[b]) - prev[b]);
      flux.add(d);
    }
    prev = f;
  }

  auto& o = out.features;
  o.reserve(2 * nb + 10 + 2 * m.mfcc_count + 6);
  // The root lifts weak bands against strong ones: shares of 0.81 and 0.01 become 0.9 and 0.1.
  for (size_t b = 0; b < nb; ++b) o.push_back(float(std::sqrt(stat[b].mean())));
  for (size_t b = 0; b < nb; ++b) o.push_back(float(std::sqrt(stat[b].sd())));
  const size_t sp = nb;
  o.push_back(float(stat[sp].mean()));      // centroid
  o.push_back(float(stat[sp].sd()));        // centroid_sd
  o.push_back(float(stat[sp + 1].mean()));  // spread
  o.push_back(float(stat[sp + 2].mean()));  // flatness
  o.push_back(float(stat[sp + 2].sd()));    // flatness_sd
  o.push_back(float(stat[sp + 3].mean()));  // rolloff
  o.push_back(float(stat[sp + 4].mean()));  // peakiness
  o.push_back(float(flux.mean()));          // flux
  o.push_back(float(stat[sp + 5].mean()));  // zcr
  o.push_back(float(stat[sp + 5].sd()));    // zcr_sd
  const size_t mf = sp + 6;
  for (unsigned c = 1; c < m.mfcc_count; ++c) o.push_back(float(stat[mf + c].mean()));
  for (unsigned c = 0; c < m.mfcc_count; ++c) o.push_back(float(stat[mf + c].sd()));
  const double seconds = double(len) / rate;
  const double block_seconds = double(kEnvelopeBlock) / rate;
  o.push_back(float(level.sd() / 20));                                                          // level_sd
  // Peak against the mean level of the whole trimmed part, gaps included, unlike loudness_db. A
  // steady sine gives about 3 dB, or 0.15.
  o.push_back(float((out.peak_db - 10 * std::log10(total_energy / double(len) + 1e-20)) / 20));  // crest
  // The peak never lies before `first`, so the subtraction cannot wrap. The added millisecond
  // bounds the logarithm at -3; a peak 9 ms in gives -2.
  o.push_back(float(std::log10(double(peak_at - first) / rate + 1e-3)));                         // attack
  o.push_back(float(std::log10(double(decay_end - loudest_block) * block_seconds + 5e-3)));      // decay
  o.push_back(float(double(sustained) / double(sounding)));                                      // sustain
  o.push_back(float(std::log10(seconds + 0.01)));                                                // duration
  // Uses the middle of the loudest block, so a sound of one block gives 0.5.
  o.push_back(float((double(loudest_block) + 0.5) / double(blocks)));                            // peak_position
  return out;
}

void normalise(std::vector<float>& v) {
  double n = 0;
  for (float x : v) n += double(x) * x;
  if (n <= 0) return;
  const float inv = float(1 / std::sqrt(n));
  for (auto& x : v) x *= inv;
}

std::vector<float> standardise(const DescriptorModel& m, const std::vector<float>& features) {
  std::vector<float> z(m.dimensions(), 0.0f);
  // Silence arrives here as an empty list and leaves as the all-zero vector that is_silence
  // recognises.
  if (features.size() != z.size()) return z;
  for (size_t i = 0; i < z.size(); ++i) z[i] = (features[i] - m.mean[i]) * m.scale[i];
  normalise(z);
  return z;
}

std::vector<float> compute_descriptor(const DescriptorModel& m, const std::vector<float>& mono, unsigned rate) {
  return standardise(m, analyse_sound(m, mono, rate).features);
}

bool is_silence(const float* v, size_t dims) {
  // An exact comparison is enough, as standardise fills with 0 and normalise leaves a zero vector
  // alone.
  return std::all_of(v, v + dims, [](float x) { return x == 0; });
}

std::expected<DescribedSound, std::string> describe_sound(const DescriptorModel& m, const std::vector<float>& mono,
                                                          unsigned rate) {
  auto analysis = analyse_sound(m, mono, rate);
  DescribedSound out{standardise(m, analysis.features), analysis.loudness_db};
  const auto finite = [](float v) { return std::isfinite(v); };
  // Silence passes, since zeros are finite. The loudness is tested as well because it is stored
  // beside the descriptor.
  if (!std::isfinite(out.loudness_db) || !std::all_of(out.descriptor.begin(), out.descriptor.end(), finite))
    return std::unexpected("its samples lie so far beyond full scale that no sound descriptor can be made of them");
  return out;
}

// Divides by both lengths, so the inputs need not be unit vectors: (3, 4) and (4, 3) give 24 / 25
// = 0.96.
double cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  if (na <= 0 || nb <= 0) return 0;
  return dot / std::sqrt(na * nb);
}

// Copies the floats in the machine's own byte order, so decode_vector restores them only where
// that order is the same.
std::string encode_vector(const std::vector<float>& v) {
  std::string s(v.size() * sizeof(float), '\0');
  if (!v.empty()) std::memcpy(s.data(), v.data(), s.size());
  return s;
}

// Leftover bytes that do not fill a float are dropped: 10 bytes give 2 values. Copying bytes also
// means `data` need not be aligned for floats.
std::vector<float> decode_vector(const void* data, size_t bytes) {
  std::vector<float> v(bytes / sizeof(float));
  if (!v.empty()) std::memcpy(v.data(), data, v.size() * sizeof(float));
  return v;
}

}  // namespace sidecar
