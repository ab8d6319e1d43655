/*
 * Restarts the program through a shell process that outlives it. relaunch_app resolves the
 * executable's path, packs it with this process's id into the helper's arguments, filters the
 * environment, spawns the helper and asks for exit last, so an earlier failure returns an error
 * before any exit is requested. Path lookup, spawning and exit go through the application's
 * neighbours.
 */
#include "app/relaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "app/application.h"
#include "app/diag_port.h"
#include "sidecar/launch.h"
#include "sidecar/sys_error.h"

namespace app::relaunch {

namespace fs = std::filesystem;

// The id and path arrive as quoted positional parameters, so spaces or quotes in a path are not
// parsed as script. With polls at 3, the pause runs at most for i = 0, 1 and 2. exec then puts the
// program in the shell's place, under the same process id.
std::string wait_script(int polls, std::string_view pause) {
    // The shell's own kill: it needs no procps, and "kill -0" only asks whether the pid exists.
    return "i=0\n"
           "while kill -0 \"$1\" 2>/dev/null && [ \"$i\" -lt " +
           std::to_string(polls) +
           " ]; do\n"
           "  " +
           std::string(pause) +
           "\n"
           "  i=$((i + 1))\n"
           "done\n"
           "exec \"$2\"\n";
}

// After -c and the script, sh takes the next word as $0; without the name there, the id would
// become $0 and the path $1.
std::vector<std::string> helper_argv(pid_t old_pid, const fs::path& program, int polls, std::string_view pause) {
    return {"/bin/sh", "-c", wait_script(polls, pause), std::string(kHelperName), std::to_string(old_pid),
            program.string()};
}

std::vector<std::string> helper_environment(const std::vector<std::string>& host_env) {
    std::vector<std::string> out;
    out.reserve(host_env.size());
    for (const auto& entry : host_env) {
        // Whole names are compared, so an entry merely starting with a dropped name stays; without
        // an equals sign the entire entry is the name.
        std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        bool dropped = false;
        for (auto v : kDroppedVariables) dropped = dropped || name == v;
        if (!dropped) out.push_back(entry);
    }
    return out;
}

fs::path program_from_exe_link(const fs::path& link_target, const std::function<bool(const fs::path&)>& exists) {
    constexpr std::string_view kDeleted = " (deleted)";
    const std::string& text = link_target.native();
    // The existence test comes first so that a file really named that way is kept. Otherwise
    // "/opt/app (deleted)" loses its last 10 characters and gives "/opt/app".
    if (exists(link_target) || !text.ends_with(kDeleted)) return link_target;
    return fs::path(text.substr(0, text.size() - kDeleted.size()));
}

std::expected<fs::path, std::string> running_program() {
    std::error_code ec;
    fs::path target = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return program_from_exe_link(target, [](const fs::path& p) {
        std::error_code e;
        return fs::exists(p, e);
    });
}

std::expected<void, std::string> spawn_helper(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    auto fail = [](int code) {
        return std::unexpected("could not spawn relaunch helper: " + sidecar::SysError{code}.text());
    };
    std::vector<char*> args;
    // The pointers borrow from argv and env, which must stay unchanged until posix_spawn returns;
    // argv must not be empty, as its front is the program.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attr);
    for (int fd : {0, 1, 2}) {
        posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // Nothing else of ours may outlive us in the helper or the new run: an inherited lock or socket
    // would make the new run find itself already running.
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    // The host ignores SIGPIPE; the helper and the program it starts get the defaults back.
    sigset_t defaults, empty;
    sigfillset(&defaults);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setpgroup(&attr, 0);
    // Without these flags the group, default signals and mask set above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argv.front().c_str(), &files, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error code itself instead of reporting through errno.
    if (rc != 0) return fail(rc);
    return {};
}

std::expected<void, std::string> relaunch_app(Application& app) {
    app.diag().emit(kLevelInfo, "updater.relaunch", "relaunching app", {{"method", "self-exe"}});
    auto program = app.neighbours().running_program();
    if (!program) return std::unexpected(program.error());
    auto argv = helper_argv(::getpid(), *program);
    auto env = helper_environment(sidecar::host_environment());
    if (auto started = app.neighbours().spawn_relaunch_helper(argv, env); !started) return started;
    // The helper is not waited for: it outlives us on purpose.
    app.neighbours().request_exit(0);
    return {};
}

}  // namespace app::relaunch
