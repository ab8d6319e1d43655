// The data directory holds the index of a user's libraries, their configuration
// and logs: none of it is for other local users. Folders are 0700, files 0600.
#pragma once
#include <string>

namespace sidecar {

// Creates nothing; sets the process's umask so every later file and folder is
// private, then takes group and other access from `data_dir` and from the
// service's own files in it (a data directory from an older run).
void make_data_dir_private(const std::string& data_dir);

}  // namespace sidecar
