// The session-recovery file: before a restart the page hands its session state over as text, the
// next run reads it back once and deletes it. The host stores the text exactly as given and never
// looks inside. A generation guard (SidecarState::recovery_gen, highest generation accepted this
// run) keeps an older write or delete from overtaking a newer one.
//
// No answer here is an error: a failure is false or none, and is recorded as
// "audio.recovery_relaunch" so support can see why a session did not come back.
// Called on the dispatching thread; persist and discard hold the guard's mutex throughout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/managed_states.h"

namespace app {

class DiagPort;

namespace recovery {

inline constexpr std::string_view kFileName = "recovery-snapshot.json";
inline constexpr std::string_view kTempName = "recovery-snapshot.json.tmp";

// True when the file now holds payload. A generation below the guard is refused (false, files
// untouched); otherwise the guard is raised first, even if the write then fails.
bool persist(SidecarState& state, DiagPort& diag, std::string_view payload, std::uint64_t gen);

// The file's text; none when there is no file or it is unreadable or not UTF-8. Takes no lock.
std::optional<std::string> peek(const std::filesystem::path& data_dir, DiagPort& diag);

// True when the file was deleted. A generation below the guard is refused; otherwise the guard
// is raised and the file deleted (a missing file answers false). The temporary file is left alone.
bool discard(SidecarState& state, DiagPort& diag, std::uint64_t gen);

}  // namespace recovery
}  // namespace app
