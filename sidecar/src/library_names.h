// How a library path typed or pasted by the user, or written by hand in the settings file, is
// read. A path is taken as written. Only where nothing is there by it is the white space around it
// let go (a pasted path may carry a line break), and only when that names one place, keeps every
// name of the path and so never climbs to a folder above the one written.
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace sidecar {

// The paths `given` reads as with some or all of the white space around it let go, normalised
// (normalize_root_path), each once, the path as written left out. `kept` keep every name; in
// `blocked` the last name was white space alone, or becomes "." or "..", so the reading names a
// folder above the one written ("/L" of "/L/  ").
struct WhiteSpaceReadings {
  std::vector<std::string> kept, blocked;
};
WhiteSpaceReadings white_space_readings(const std::string& given);

struct LibraryPathReading {
  std::string path;               // as written, or the one reading something is there by
  std::vector<std::string> near;  // when nothing is there by `path`: what is there by its readings
};
// `there` tells whether anything (a folder, a configured library) is there by a normalised path.
// Fails with the normaliser's words (and what is near) when the path as written is none.
std::expected<LibraryPathReading, std::string> read_library_path(const std::string& given,
                                                                 const std::function<bool(const std::string&)>& there);

// The path in double quotes, its line breaks, tabs and other control characters written as
// escapes ("\n", "\x7F"), so that a log line shows the white space it holds.
std::string shown_with_white_space(const std::string& path);

// Words that follow a refusal of a path and name what is there by its readings; "" when nothing is.
std::string near_paths_text(const std::vector<std::string>& near);

}  // namespace sidecar
