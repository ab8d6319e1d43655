// The desktop's named folders for the user, as the desktop's own file dialogs know them.
#pragma once

#include <string>

namespace platform {

// The user's documents folder when the desktop names one and it exists; empty otherwise.
std::string documents_dir();

}  // namespace platform
