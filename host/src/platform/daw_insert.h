// Insert into the DAW the user worked in last, on X11, by the one route that DAW offers (see
// daw_targets.h): Audacity imports the files through its scripting pipe and answers; Qtractor is
// brought forward (EWMH _NET_ACTIVE_WINDOW, or focused directly without a window manager) and
// gets Ctrl+V through XTest, then waits for the user's click that places the clip; every other
// DAW pastes only its own clipboard, so it gets no keystroke at all and the user drags instead.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/script_pipe.h"

namespace platform::daw {

// Outcome codes the page turns into its own guidance.
inline constexpr std::string_view kNoDaw = "NO_DAW";                    // no known DAW runs
inline constexpr std::string_view kNoAccessibility = "NO_ACCESSIBILITY";  // no X11, or no synthetic input
inline constexpr std::string_view kDragOnly = "DRAG_ONLY";              // "DRAG_ONLY: <DAW>"
inline constexpr std::string_view kScriptPipeOff = "SCRIPT_PIPE_OFF";    // "SCRIPT_PIPE_OFF: Audacity"

// "<code>: <DAW>".
std::string outcome_for(std::string_view code, std::string_view daw);

struct Inserted {
  std::string daw;              // the DAW's name as the page shows it
  bool place_by_click = false;  // the clip waits for the user's click in the DAW
};

struct InsertOptions {
  // How long the activated DAW gets to take the focus before the paste key.
  std::chrono::milliseconds settle{200};
  script_pipe::Paths pipe = script_pipe::default_paths();
  script_pipe::ImportTimes pipe_times{};
};

// `files`: the sound files on the clipboard (the scripting pipe imports them by path). Errors:
// the outcome codes above, or "insert failed: ..." for any other failure.
std::expected<Inserted, std::string> insert_into_daw(const std::vector<std::string>& files,
                                                     const InsertOptions& options = {});

}  // namespace platform::daw
