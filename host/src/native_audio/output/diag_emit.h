// How the audio threads record diagnostics: through a callable, so tests can watch the records;
// the default goes to the process-wide recorder.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "diagnostics/event.h"
#include "diagnostics/global.h"

namespace native_audio {

using DiagEmit = std::function<void(std::string_view event, std::uint8_t level, std::string_view msg,
                                    diagnostics::Fields fields)>;

inline DiagEmit global_diag() {
  return [](std::string_view event, std::uint8_t level, std::string_view msg, diagnostics::Fields fields) {
    diagnostics::global::emit(event, level, msg, std::move(fields));
  };
}

}  // namespace native_audio
