// The shell's view of the diagnostics recorder: record, scrub, launch id. The shell's logic talks
// to this small interface so tests can watch exactly what is recorded and how texts are scrubbed;
// global_diag() is the process-wide recorder behind it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "diagnostics/web_intake.h"

namespace app {

using DiagValue = std::variant<std::string, std::int64_t, double, bool, std::nullptr_t>;
using DiagFields = std::vector<std::pair<std::string, DiagValue>>;

inline constexpr std::uint8_t kLevelInfo = 30;
inline constexpr std::uint8_t kLevelWarn = 40;
inline constexpr std::uint8_t kLevelError = 50;
inline constexpr std::uint8_t kLevelFatal = 60;

class DiagPort {
public:
    virtual ~DiagPort() = default;
    // Points the recorder at the diagnostics directory for this data directory (once per process).
    virtual void init_for_data_dir(const std::filesystem::path& data_dir) = 0;
    // `event` and `msg` must be string literals: the recorder keeps views of them.
    virtual void emit(std::uint8_t level, std::string_view event, std::string_view msg,
                      DiagFields fields) = 0;
    virtual std::string scrub(std::string_view text) = 0;
    virtual std::string launch_id() = 0;
    // Writes the page's decoded records into the front end's log (filtering is the intake's).
    virtual void ingest_web(const std::vector<diagnostics::web_intake::WebRecord>& records) = 0;
};

// The process-wide recorder.
DiagPort& global_diag();

}  // namespace app
