// The export's refusals as this module builds them.
#pragma once

#include <string>
#include <utility>

#include "native_audio/loading/export_errors.h"

namespace native_export {

inline NativeExportError export_error(ExportCode code, std::string message) {
  return NativeExportError{code, std::move(message)};
}

}  // namespace native_export
