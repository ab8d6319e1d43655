// One running instance per user: the first launch holds a lock file and listens on a Unix socket
// beside it; a later launch finds the lock taken, asks the first one to bring its window forward
// and ends. No GTK here: the caller watches listen_fd() on its own loop.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// Where the lock and the socket may live, in order of preference: $XDG_RUNTIME_DIR/<app_id>, else
// a folder under /tmp named for the user; then <cache folder>/<app_id> ($XDG_CACHE_HOME, else
// ~/.cache), for when the first is refused: under /tmp any local user can take that name first.
std::vector<std::filesystem::path> instance_dirs(const std::string& app_id);

class SingleInstance {
public:
    enum class Role { Primary, Secondary };

    // Takes the lock in `dir` (created 0700 when missing). Primary: this process holds the lock
    // and listens. Secondary: another process holds it. A `dir` that is not a private directory of
    // this user (another user's, open to others, a link) is refused: whoever can write there could
    // take the lock or stand in for the socket.
    static std::expected<SingleInstance, std::string> acquire(const std::filesystem::path& dir);

    // The same in the first of `dirs` that is not refused. Primary there only when no later one is
    // held: a run that met a refused folder and went on to a later one stays the primary even when
    // the refused folder has gone since.
    static std::expected<SingleInstance, std::string> acquire_first(const std::vector<std::filesystem::path>& dirs);

    // The directory in use.
    const std::filesystem::path& dir() const { return dir_; }

    SingleInstance(SingleInstance&& other) noexcept;
    SingleInstance& operator=(SingleInstance&&) = delete;
    ~SingleInstance();

    Role role() const { return role_; }

    // Secondary: asks the primary to show its window. Retries briefly while the primary is still
    // binding its socket.
    std::expected<void, std::string> ask_primary_to_show() const;

    // Primary: the listening socket, readable when a later launch knocks.
    int listen_fd() const { return listen_fd_; }
    // Primary: accepts one knock; true when it asked to show the window.
    bool accept_request() const;

private:
    // The lock and the socket in `dir`, a private directory of this user.
    static std::expected<SingleInstance, std::string> take(const std::filesystem::path& dir);

    SingleInstance(Role role, std::filesystem::path dir, int lock_fd, int listen_fd)
        : role_(role), dir_(std::move(dir)), lock_fd_(lock_fd), listen_fd_(listen_fd) {}

    Role role_;
    std::filesystem::path dir_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
};

}  // namespace platform
