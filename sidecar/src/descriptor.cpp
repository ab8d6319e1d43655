#include "descriptor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>

namespace sidecar {
namespace {

constexpr size_t kSpectralDims = 4;  // centroid, spread, flatness, rolloff
constexpr size_t kTemporalDims = 7;  // zcr mean/std, rms mean/std/max, attack, log duration

double to_unit_log_hz(double hz) {
  // 20 Hz .. 20 kHz onto 0 .. 1.
  if (hz < 20) hz = 20;
  return std::log10(hz / 20.0) / 3.0;
}

}  // namespace

size_t DescriptorModel::dimensions() const {
  size_t bands = band_edges_hz.size() > 1 ? band_edges_hz.size() - 1 : 0;
  return bands * 2 + kSpectralDims + kTemporalDims;
}

std::expected<DescriptorModel, std::string> parse_descriptor_model(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    DescriptorModel m;
    m.version = j.at("name").get<std::string>() + "/" + std::to_string(j.at("version").get<int>());
    m.frame_size = j.value("frame_size", 2048u);
    m.hop_size = j.value("hop_size", 1024u);
    m.max_seconds = j.value("max_seconds", 30.0);
    m.band_edges_hz = j.at("band_edges_hz").get<std::vector<double>>();
    if (m.frame_size < 64 || (m.frame_size & (m.frame_size - 1)) != 0)
      return std::unexpected("frame_size must be a power of two of at least 64");
    if (m.hop_size == 0 || m.hop_size > m.frame_size) return std::unexpected("hop_size out of range");
    if (m.band_edges_hz.size() < 3) return std::unexpected("need at least two bands");
    for (size_t i = 1; i < m.band_edges_hz.size(); ++i)
      if (!(m.band_edges_hz[i] > m.band_edges_hz[i - 1])) return std::unexpected("band edges must ascend");
    if (j.contains("weights")) {
      const auto& w = j["weights"];
      m.weight_bands = w.value("bands", 1.0);
      m.weight_band_variation = w.value("band_variation", 0.5);
      m.weight_spectral = w.value("spectral", 1.0);
      m.weight_temporal = w.value("temporal", 1.0);
    }
    if (j.contains("terms")) {
      for (auto& [word, groups] : j["terms"].items()) {
        // A term lists feature offsets by group: {"bands": [...], "spectral": [...], "temporal": [...]}.
        std::vector<float> v(m.dimensions(), 0.0f);
        size_t nb = m.band_edges_hz.size() - 1;
        auto fill = [&](const char* key, size_t offset, size_t count) {
          if (!groups.contains(key)) return;
          auto vals = groups[key].get<std::vector<float>>();
          for (size_t i = 0; i < vals.size() && i < count; ++i) v[offset + i] = vals[i];
        };
        fill("bands", 0, nb);
        fill("spectral", 2 * nb, kSpectralDims);
        fill("temporal", 2 * nb + kSpectralDims, kTemporalDims);
        m.terms[word] = std::move(v);
      }
    }
    return m;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("invalid descriptor model: ") + e.what());
  }
}

std::expected<DescriptorModel, std::string> load_descriptor_model(const std::string& models_dir) {
  std::ifstream in(models_dir + "/" + kModelFileName, std::ios::binary);
  if (!in) return std::unexpected(std::string("model file missing: ") + kModelFileName);
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_descriptor_model(ss.str());
}

void fft_radix2(std::vector<float>& re, std::vector<float>& im) {
  const size_t n = re.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) { std::swap(re[i], re[j]); std::swap(im[i], im[j]); }
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double ang = -2.0 * std::numbers::pi / double(len);
    const float wr = float(std::cos(ang)), wi = float(std::sin(ang));
    for (size_t i = 0; i < n; i += len) {
      float cr = 1, ci = 0;
      for (size_t k = 0; k < len / 2; ++k) {
        size_t a = i + k, b = a + len / 2;
        float tr = re[b] * cr - im[b] * ci, ti = re[b] * ci + im[b] * cr;
        re[b] = re[a] - tr; im[b] = im[a] - ti;
        re[a] += tr; im[a] += ti;
        float ncr = cr * wr - ci * wi;
        ci = cr * wi + ci * wr;
        cr = ncr;
      }
    }
  }
}

std::vector<float> compute_descriptor(const DescriptorModel& m, const std::vector<float>& mono_in,
                                      unsigned rate) {
  const size_t nb = m.band_edges_hz.size() - 1;
  std::vector<float> out(m.dimensions(), 0.0f);
  if (rate == 0 || mono_in.empty()) return out;
  size_t limit = std::min(mono_in.size(), size_t(m.max_seconds * rate));
  std::vector<float> mono(mono_in.begin(), mono_in.begin() + limit);
  const size_t N = m.frame_size;
  if (mono.size() < N) mono.resize(N, 0.0f);  // short sounds: one zero-padded frame

  std::vector<float> window(N);
  for (size_t i = 0; i < N; ++i) window[i] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (N - 1)));
  std::vector<size_t> band_lo(nb), band_hi(nb);
  for (size_t b = 0; b < nb; ++b) {
    band_lo[b] = size_t(m.band_edges_hz[b] * N / rate);
    band_hi[b] = std::min(N / 2, std::max(band_lo[b] + 1, size_t(m.band_edges_hz[b + 1] * N / rate)));
  }

  std::vector<double> band_sum(nb, 0), band_sq(nb, 0);
  double cen_sum = 0, spread_sum = 0, flat_sum = 0, roll_sum = 0;
  double zcr_sum = 0, zcr_sq = 0, rms_sum = 0, rms_sq = 0, rms_max = -120;
  size_t peak_frame = 0, frames = 0;
  std::vector<float> re(N), im(N), mag(N / 2 + 1);
  for (size_t start = 0; start + N <= mono.size(); start += m.hop_size) {
    double energy = 0;
    size_t crossings = 0;
    for (size_t i = 0; i < N; ++i) {
      float x = mono[start + i];
      energy += double(x) * x;
      if (i && ((x >= 0) != (mono[start + i - 1] >= 0))) ++crossings;
      re[i] = x * window[i];
      im[i] = 0;
    }
    double rms_db = 10 * std::log10(energy / N + 1e-12);
    fft_radix2(re, im);
    double total = 0, weighted = 0, log_sum = 0;
    for (size_t k = 0; k <= N / 2; ++k) {
      mag[k] = re[k] * re[k] + im[k] * im[k];
      total += mag[k];
      weighted += mag[k] * (double(k) * rate / N);
      log_sum += std::log(mag[k] + 1e-12);
    }
    double centroid = total > 0 ? weighted / total : 0;
    double var = 0;
    for (size_t k = 0; k <= N / 2; ++k) {
      double d = double(k) * rate / N - centroid;
      var += mag[k] * d * d;
    }
    double spread = total > 0 ? std::sqrt(var / total) : 0;
    double geo = std::exp(log_sum / double(N / 2 + 1));
    double arith = total / double(N / 2 + 1);
    double flatness = arith > 0 ? geo / arith : 0;
    double acc = 0;
    size_t roll_bin = 0;
    for (size_t k = 0; k <= N / 2; ++k) {
      acc += mag[k];
      if (acc >= 0.85 * total) { roll_bin = k; break; }
    }
    double band_total = 1e-12;
    std::vector<double> be(nb, 0);
    for (size_t b = 0; b < nb; ++b) {
      for (size_t k = band_lo[b]; k < band_hi[b]; ++k) be[b] += mag[k];
      band_total += be[b];
    }
    for (size_t b = 0; b < nb; ++b) {
      double share = be[b] / band_total;  // loudness-independent band shape
      band_sum[b] += share;
      band_sq[b] += share * share;
    }
    cen_sum += to_unit_log_hz(centroid);
    spread_sum += to_unit_log_hz(spread);
    flat_sum += flatness;
    roll_sum += to_unit_log_hz(double(roll_bin) * rate / N);
    double zcr = double(crossings) / N;
    zcr_sum += zcr;
    zcr_sq += zcr * zcr;
    rms_sum += rms_db;
    rms_sq += rms_db * rms_db;
    if (rms_db > rms_max) { rms_max = rms_db; peak_frame = frames; }
    ++frames;
  }
  if (frames == 0) return out;
  const double fn = double(frames);
  size_t d = 0;
  for (size_t b = 0; b < nb; ++b) {
    double mean = band_sum[b] / fn;
    out[d++] = float(m.weight_bands * (std::sqrt(mean) - 0.25));
  }
  for (size_t b = 0; b < nb; ++b) {
    double mean = band_sum[b] / fn;
    double sd = std::sqrt(std::max(0.0, band_sq[b] / fn - mean * mean));
    out[d++] = float(m.weight_band_variation * (std::sqrt(sd) - 0.1));
  }
  out[d++] = float(m.weight_spectral * (cen_sum / fn - 0.6));
  out[d++] = float(m.weight_spectral * (spread_sum / fn - 0.6));
  out[d++] = float(m.weight_spectral * (flat_sum / fn - 0.2));
  out[d++] = float(m.weight_spectral * (roll_sum / fn - 0.7));
  double zmean = zcr_sum / fn, rmean = rms_sum / fn;
  out[d++] = float(m.weight_temporal * (std::sqrt(zmean) - 0.2));
  out[d++] = float(m.weight_temporal * (std::sqrt(std::max(0.0, zcr_sq / fn - zmean * zmean))));
  out[d++] = float(m.weight_temporal * ((rmean + 30) / 30));
  out[d++] = float(m.weight_temporal * (std::sqrt(std::max(0.0, rms_sq / fn - rmean * rmean)) / 20));
  out[d++] = float(m.weight_temporal * ((rms_max + 20) / 30));
  out[d++] = float(m.weight_temporal * (double(peak_frame) / fn - 0.3));
  double seconds = double(mono_in.size()) / rate;
  out[d++] = float(m.weight_temporal * (std::log10(seconds + 0.01) / 2));
  return out;
}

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

std::string encode_vector(const std::vector<float>& v) {
  std::string s(v.size() * sizeof(float), '\0');
  if (!v.empty()) std::memcpy(s.data(), v.data(), s.size());
  return s;
}

std::vector<float> decode_vector(const void* data, size_t bytes) {
  std::vector<float> v(bytes / sizeof(float));
  if (!v.empty()) std::memcpy(v.data(), data, v.size() * sizeof(float));
  return v;
}

}  // namespace sidecar
