// The compact sound descriptor: band energies, spectral shape, zero crossings,
// loudness and envelope statistics, compared by cosine similarity. The
// descriptor's parameters come from the model file in the models directory.
#pragma once
#include <expected>
#include <map>
#include <string>
#include <vector>

namespace sidecar {

inline constexpr const char* kModelFileName = "sonvex-descriptor-v1.json";

struct DescriptorModel {
  std::string version;              // stored with every descriptor
  unsigned frame_size = 2048;       // power of two
  unsigned hop_size = 1024;
  double max_seconds = 30;          // analysed from the start of the file
  std::vector<double> band_edges_hz;  // n + 1 ascending edges
  double weight_bands = 1, weight_band_variation = 0.5, weight_spectral = 1, weight_temporal = 1;
  // Sound words: a query word maps to a direction in descriptor space.
  std::map<std::string, std::vector<float>> terms;

  size_t dimensions() const;
};

std::expected<DescriptorModel, std::string> parse_descriptor_model(const std::string& json_text);
std::expected<DescriptorModel, std::string> load_descriptor_model(const std::string& models_dir);

// In-place radix-2 FFT over interleaved real/imag; size must be a power of two.
void fft_radix2(std::vector<float>& re, std::vector<float>& im);

std::vector<float> compute_descriptor(const DescriptorModel& model, const std::vector<float>& mono,
                                      unsigned sample_rate);

// Cosine similarity in [-1, 1]; 0 when either vector is empty, zero or of another size.
double cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);

std::string encode_vector(const std::vector<float>& v);
std::vector<float> decode_vector(const void* data, size_t bytes);

}  // namespace sidecar
