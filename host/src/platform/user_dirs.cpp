/*
 * Looks up GLib's documents folder and copies the path, which GLib still owns.
 */
#include "platform/user_dirs.h"

#include <glib.h>

namespace platform {

std::string documents_dir() {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    if (!dir || !g_file_test(dir, G_FILE_TEST_IS_DIR)) return {};
    return dir;
}

}  // namespace platform
