// The reference stretch kit (Rubber Band in real-time mode) for benchmarks and quality tests.
#pragma once

#include <memory>

#include "native_audio/engine/stretch_kit.h"

namespace native_audio {

std::unique_ptr<StretchKit> make_reference_stretch_kit(std::size_t channels, std::uint32_t rate, std::uint32_t seed);

}  // namespace native_audio
