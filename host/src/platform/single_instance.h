// One running instance per user: the first launch holds a lock file and listens on a Unix socket
// beside it; a later launch finds the lock taken, asks the first one to bring its window forward
// and ends. A window that has begun to leave stops listening but keeps the lock until its exit
// handling is done: a launch meanwhile waits for the lock and runs the next window. No GTK here:
// the caller watches listen_fd() on its own loop.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Where the lock and the socket may live, in order of preference: $XDG_RUNTIME_DIR/<app_id>, else
// a folder under /tmp named for the user; then <cache folder>/<app_id> ($XDG_CACHE_HOME, else
// ~/.cache), for when the first is refused: under /tmp any local user can take that name first.
std::vector<std::filesystem::path> instance_dirs(const std::string& app_id);

// How long a launch waits for a window that holds the lock but does not answer (one that is
// leaving, or one still starting), and how often it looks again.
struct LockPatience {
    std::chrono::milliseconds limit{30'000};
    std::chrono::milliseconds step{25};
    // Waits one step; tests act here between two looks.
    std::function<void(std::chrono::milliseconds)> pause;
};

class SingleInstance;

// Why a launch could not claim its place: no folder for the lock could be used, or the window
// holding the lock neither answered nor let go of it in time.
struct ClaimError {
    enum class Kind { NoLock, NoAnswer };
    Kind kind;
    std::string text;
};

class SingleInstance {
public:
    enum class Role { Primary, Secondary };
    // What came of asking the lock's holder to show its window.
    enum class Knock { Taken, NotListening };

    // Takes the lock in `dir` (created 0700 when missing). Primary: this process holds the lock
    // and listens. Secondary: another process holds it. A `dir` that is not a private directory of
    // this user (another user's, open to others, a link) is refused: whoever can write there could
    // take the lock or stand in for the socket.
    static std::expected<SingleInstance, std::string> acquire(const std::filesystem::path& dir);

    // The same in the first of `dirs` that is not refused. Primary there only when no later one is
    // held: a run that met a refused folder and went on to a later one stays the primary even when
    // the refused folder has gone since.
    static std::expected<SingleInstance, std::string> acquire_first(const std::vector<std::filesystem::path>& dirs);

    // What a launch does: the primary in `dirs` (acquire_first), or a secondary whose knock the
    // running window took. While the holder does not listen (it is leaving, or not listening yet)
    // it looks again every step, until the limit; then the error says so.
    static std::expected<SingleInstance, ClaimError> claim(const std::vector<std::filesystem::path>& dirs,
                                                          const LockPatience& patience = {});

    // The directory in use.
    const std::filesystem::path& dir() const { return dir_; }

    SingleInstance(SingleInstance&& other) noexcept;
    SingleInstance& operator=(SingleInstance&&) = delete;
    ~SingleInstance();

    Role role() const { return role_; }

    // Secondary: asks the primary to show its window. Taken once the primary has read the request
    // and closed the connection (waiting at most `answer_limit` for that); NotListening when
    // nobody listens or the knock was dropped unread, as a leaving primary drops it.
    std::expected<Knock, std::string> knock(std::chrono::milliseconds answer_limit) const;

    // Primary: the listening socket, readable when a later launch knocks; -1 once stopped.
    int listen_fd() const { return listen_fd_; }
    // Primary: accepts one knock; true when it asked to show the window.
    bool accept_request() const;
    // Primary, as its window begins to leave: takes no more knocks (those still queued are
    // dropped, which their senders see) while the lock stays held until this object ends.
    void stop_listening();
    // Primary, at the very end: lets go of the lock, so the next run becomes the primary.
    void release();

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
