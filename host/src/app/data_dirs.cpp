/*
 * Works out per-user and bundle directories from the environment, the account database and the
 * executable's path. Nothing is created here, and failures come back as values.
 */
#include "app/data_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace app {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> app_data_dir(std::string_view identifier, const EnvLookup& env) {
    const char* xdg = env("XDG_DATA_HOME");
    // An empty or relative value counts as unset: with XDG_DATA_HOME=data the lookup moves on to
    // HOME.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / identifier;
    const char* home = env("HOME");
    if (home && *home && fs::path(home).is_absolute()) return fs::path(home) / ".local" / "share" / identifier;
    return std::unexpected(std::string("neither XDG_DATA_HOME nor HOME names an absolute directory"));
}

std::string home_dir(const EnvLookup& env) {
    const char* home = env("HOME");
    if (home && *home && fs::path(home).is_absolute()) return home;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    // A user without an entry gives 0 with `found` left null, so both are tested. pw_dir points
    // into `buf`; the return copies it into a string before the buffer goes.
    if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        fs::path(found->pw_dir).is_absolute()) {
        return found->pw_dir;
    }
    return {};
}

std::expected<fs::path, std::string> resources_dir_beside(const fs::path& exe) {
    if (exe.empty()) return std::unexpected(std::string("the executable's path is unknown"));
    fs::path dir = exe.parent_path() / "resources";
    // With an error code, a path that cannot be examined reads as "not a directory" and does not
    // throw.
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        return std::unexpected(dir.string() + " is not a directory");
    }
    return dir;
}

}  // namespace app
