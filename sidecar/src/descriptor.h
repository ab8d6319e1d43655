// The sound descriptor: spectral shape (band shares, centroid, flatness ...),
// MFCC mean and spread, and the envelope (attack, decay, length), measured on
// the sounding part of a file only (leading and trailing silence trimmed,
// near-silent frames left out) so that neither level nor silence moves it.
// The model file standardises every feature and weighs the groups; two
// descriptors are compared by the cosine of their standardised vectors.
// Absolute loudness is kept apart, as its own value; only a file that never
// reaches an audible level is told by it, as silence (the all-zero descriptor).
#pragma once
#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sidecar {

inline constexpr const char* kModelFileName = "sonvex-descriptor-v1.json";

// A word of the sound vocabulary: what files it names sound like, as one or
// more prototypes (unit vectors in descriptor space). Words of one group
// compete: a file more like a snare than like a kick is a weak kick.
struct SoundWord {
  std::vector<std::vector<float>> prototypes;
  std::string group;
};

struct DescriptorModel {
  std::string version;              // stored with every descriptor; changes whenever the file does
  unsigned frame_size = 2048;       // power of two
  unsigned hop_size = 1024;
  double max_seconds = 30;          // analysed from the start of the file
  std::vector<double> band_edges_hz;  // n + 1 ascending edges
  unsigned mel_bands = 40;
  unsigned mfcc_count = 13;
  double silence_gate_db = 50;      // parts this far below the loudest are silence
  // A file whose loudest sample stays below this (dBFS) is silence as a whole:
  // dither or hiss alone would otherwise be described as broadband noise.
  double silence_below_dbfs = -120;
  // Standardisation, one value per feature: (raw - mean) * scale.
  std::vector<float> mean, scale;
  std::map<std::string, SoundWord> words;
  // How much a word's best rival of its group takes off its likeness.
  double rival_weight = 0.5;
  // Library jargon onto words of the vocabulary ("hh" -> "hi-hat"); words
  // absent here stand for themselves.
  std::map<std::string, std::string> synonyms;
  // Words answered by the loudness value rather than by the descriptor: +1 loud, -1 quiet.
  std::map<std::string, int> loudness_words;
  // Words answered by the silence of a file ("silence"): silent files match them, sounding ones do not.
  std::set<std::string> silence_words;
  // Words of file and folder names become prototypes of the files carrying
  // them once at least this many files do.
  unsigned name_min_files = 3;
  std::set<std::string> name_stop_words;

  // Size of a descriptor (the standardised vector).
  size_t dimensions() const { return mean.size(); }
};

// Names of the raw features the analysis computes with these parameters, in order.
std::vector<std::string> feature_names(const DescriptorModel& analysis);
// The group a feature's weight belongs to ("bands", "band_variation", "spectral",
// "mfcc_mean", "mfcc_spread", "envelope").
std::string feature_group(const std::string& feature_name);

std::expected<DescriptorModel, std::string> parse_descriptor_model(const std::string& json_text);
std::expected<DescriptorModel, std::string> load_descriptor_model(const std::string& models_dir);
// Only the analysis parameters (the learning tool has no statistics yet).
std::expected<DescriptorModel, std::string> parse_analysis_params(const std::string& json_text);

struct SoundAnalysis {
  std::vector<float> features;  // raw, in feature_names order; empty for silence (and near-silence)
  double loudness_db = -120;    // mean level of the sounding part, dBFS
  double peak_db = -120;
};
inline constexpr double kSilentLoudnessDb = -120;

SoundAnalysis analyse_sound(const DescriptorModel& model, const std::vector<float>& mono, unsigned sample_rate);

// Standardised, weighted and scaled to unit length; all zeros for silence.
std::vector<float> standardise(const DescriptorModel& model, const std::vector<float>& features);

// analyse_sound, then standardise.
std::vector<float> compute_descriptor(const DescriptorModel& model, const std::vector<float>& mono,
                                      unsigned sample_rate);

// A descriptor of silence: every value zero (it has no direction).
bool is_silence(const float* descriptor, size_t dims);

// What indexing stores and an example is compared by: the descriptor and the loudness.
struct DescribedSound {
  std::vector<float> descriptor;
  double loudness_db = kSilentLoudnessDb;
};
// analyse_sound, then standardise; refused with its reason when a value is not finite (samples
// far beyond full scale overflow the spectra), since such a value can be neither stored nor compared.
std::expected<DescribedSound, std::string> describe_sound(const DescriptorModel& model, const std::vector<float>& mono,
                                                          unsigned sample_rate);

// Cosine similarity in [-1, 1]; 0 when either vector is empty, zero or of another size.
double cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);
// Scales to unit length (a zero vector stays zero).
void normalise(std::vector<float>& v);

std::string encode_vector(const std::vector<float>& v);
std::vector<float> decode_vector(const void* data, size_t bytes);

}  // namespace sidecar
