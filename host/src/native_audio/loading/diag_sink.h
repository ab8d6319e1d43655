// Where the loading, fill and analysis threads record diagnostics: a callable, so tests can watch
// the records; by default the process-wide recorder.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "diagnostics/event.h"
#include "diagnostics/global.h"

namespace native_audio {

using DiagSink = std::function<void(std::string_view event, std::uint8_t level, std::string_view msg,
                                    diagnostics::Fields fields)>;

inline DiagSink recorder_sink() {
  return [](std::string_view event, std::uint8_t level, std::string_view msg, diagnostics::Fields fields) {
    diagnostics::global::emit(event, level, msg, std::move(fields));
  };
}

}  // namespace native_audio
