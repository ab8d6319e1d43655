// A test switch's way to reach the moment the start-up check has begun and not yet read the index:
// the check holds there until the test lets it go, so a test of what is asked for meanwhile (a
// repair, which waits its turn behind the check) never depends on how long the check takes.
#pragma once
#include "test_hold.h"

#include <functional>
#include <string>

namespace sidecar {

// The marker the held check makes in the marker folder; it goes on once the test removes it.
inline constexpr const char* kCheckHeld = "check-held";

// The hold, for LibraryService::start_verify. A hold the test does not end within 30 s ends by
// itself.
inline std::function<void()> hold_check(const std::string& marker_folder) {
  return [marker = marker_folder + "/" + kCheckHeld] {
    hold_until_removed(marker, "the start-up check held before it reads the index");
  };
}

}  // namespace sidecar
