// Whether the data folder can hold what the service keeps there (the index,
// its configuration, upload scratch). A folder this user cannot write, a
// folder where the index file belongs, or a settings file that is there but
// cannot be read (which a first start would write over with defaults), stops
// the service at start; the line it writes names the folder and the problem,
// and the host shows it to the user.
#pragma once
#include <optional>
#include <string>

namespace sidecar {

// What is wrong with `dir` as the data folder with the index file `index_name`
// and the settings file `settings_name` in it, in words; nothing when it can be
// used. Creates the folder when absent.
std::optional<std::string> data_folder_problem(const std::string& dir, const std::string& index_name,
                                               const std::string& settings_name);

}  // namespace sidecar
