// Labelled sounds made from scratch for teaching and checking the sound
// vocabulary: drums, basses, pads, drones, ambiences, impacts, whooshes,
// risers, noise, voice-like formant tones, metal, wood and glass hits, water,
// plucks, bells and clicks. Every parameter is drawn from a seeded generator,
// so a seed always gives the same sound, and two seed ranges give two
// independent sets (one to learn from, one to evaluate on).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sidecar_tools {

struct SynthSound {
  std::string category;
  unsigned rate = 44100;
  std::vector<float> samples;  // mono, peak at most 1
};

// Every category the generator knows, in a fixed order.
const std::vector<std::string>& synth_categories();

// One sound of `category` (one of synth_categories()) for `seed`. Level,
// leading silence, background noise and tilt vary with the seed too.
SynthSound synthesise(const std::string& category, uint64_t seed);

}  // namespace sidecar_tools
