#include "platform/script_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace platform::daw::script_pipe {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDone = "BatchCommand finished: ";
constexpr std::string_view kProbe = "GetInfo: Type=Tracks";
// How long a probe waits before it checks whether it reached the pipe Audacity now serves.
constexpr auto kStaleCheck = 200ms;
constexpr auto kRetry = 20ms;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

std::string system_error(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Writing to a FIFO whose reader left raises SIGPIPE; here it must only fail the write.
ssize_t write_quietly(int fd, const char* data, std::size_t n) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t r = ::write(fd, data, n);
  const int saved = errno;
  if (r < 0 && saved == EPIPE) {
    const timespec none{0, 0};
    sigtimedwait(&pipe_only, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return r;
}

// Audacity makes both FIFOs in /tmp, where any local user could have made the name first; one
// that is not a FIFO of this user would hear the commands and the paths in them, or answer for
// Audacity. Opened without following a link, checked through the open descriptor (no gap between
// the check and the use).
std::string not_audacitys(const std::string& path) {
  return path + " is not Audacity's scripting pipe (not a pipe made by this user), so nothing was sent";
}

enum class Opened { Ok, Absent, Refused, Failed };

bool of_this_user(const struct stat& st) { return S_ISFIFO(st.st_mode) && st.st_uid == ::getuid(); }

Opened open_pipe(const std::string& path, int flags, int& fd) {
  fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && of_this_user(st)) return Opened::Ok;
    ::close(fd);
    fd = -1;
    return Opened::Refused;
  }
  const int error = errno;
  // Missing (or below, a FIFO of ours that nobody reads yet): the module is off, or Audacity is
  // between two clients.
  if (error == ENOENT) return Opened::Absent;
  // Not opened (a link, someone else's file): only what is there says whose it is.
  struct stat named{};
  if (::lstat(path.c_str(), &named) == 0 && !of_this_user(named)) return Opened::Refused;
  errno = error;
  return error == ENXIO ? Opened::Absent : Opened::Failed;
}

// Whether the FIFO open as `fd` is still the one at `path` (Audacity remakes it per client).
bool still_current(int fd, const std::string& path) {
  struct stat open_one{}, named{};
  if (::fstat(fd, &open_one) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return open_one.st_ino == named.st_ino && open_one.st_dev == named.st_dev;
}

}  // namespace

Paths default_paths() {
  const std::string uid = std::to_string(::getuid());
  return {"/tmp/audacity_script_pipe.to." + uid, "/tmp/audacity_script_pipe.from." + uid};
}

std::expected<std::string, std::string> quote_argument(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\n' || c == '\r') return std::unexpected(std::string("a line break cannot be sent to Audacity"));
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<Reply> take_reply(std::string& buffer) {
  std::size_t line = 0;
  while (line < buffer.size()) {
    const std::size_t end = buffer.find('\n', line);
    if (end == std::string::npos) return std::nullopt;
    const std::string_view text(buffer.data() + line, end - line);
    if (text.starts_with(kDone)) {
      // The closing line is followed by a blank line; wait for it.
      if (end + 1 >= buffer.size()) return std::nullopt;
      Reply r;
      r.ok = text.substr(kDone.size()) == "OK";
      r.output = buffer.substr(0, line);
      const std::size_t after = buffer[end + 1] == '\n' ? end + 2 : end + 1;
      buffer.erase(0, after);
      return r;
    }
    line = end + 1;
  }
  return std::nullopt;
}

int count_tracks(std::string_view out) {
  // Names escape their quotes, so the member can only appear once per track.
  int n = 0;
  for (std::size_t at = out.find("\"kind\":"); at != std::string_view::npos; at = out.find("\"kind\":", at + 1)) ++n;
  return n;
}

Session::Session(Session&& other) noexcept
    : to_(other.to_), from_(other.from_), pending_(std::move(other.pending_)), probe_(std::move(other.probe_)) {
  other.to_ = other.from_ = -1;
}

Session& Session::operator=(Session&& other) noexcept {
  std::swap(to_, other.to_);
  std::swap(from_, other.from_);
  pending_ = std::move(other.pending_);
  probe_ = std::move(other.probe_);
  return *this;
}

Session::~Session() {
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
}

std::expected<Session, Failure> Session::open(const Paths& paths, Clock::time_point deadline) {
  bool connected_once = false;
  std::string last = "nobody serves Audacity's scripting pipe";
  while (true) {
    int to = -1, from = -1;
    const Opened to_open = open_pipe(paths.to_audacity, O_WRONLY, to);
    if (to_open == Opened::Refused) return std::unexpected(Failure{true, not_audacitys(paths.to_audacity)});
    if (to_open == Opened::Failed) return std::unexpected(Failure{true, system_error("cannot open", paths.to_audacity)});
    if (to_open == Opened::Ok) {
      const Opened from_open = open_pipe(paths.from_audacity, O_RDONLY, from);
      if (from_open == Opened::Refused || from_open == Opened::Failed) {
        const std::string why = from_open == Opened::Refused ? not_audacitys(paths.from_audacity)
                                                               : system_error("cannot open", paths.from_audacity);
        ::close(to);
        return std::unexpected(Failure{true, why});
      }
      if (from_open == Opened::Absent) {
        ::close(to);
      } else {
        connected_once = true;
        Session s(to, from);
        auto sent = s.run(kProbe, std::min(deadline, Clock::now() + kStaleCheck));
        // No answer yet from the pipe Audacity serves now: it is busy, keep listening. No answer
        // from a pair it has since remade: connect again.
        while (!sent && sent.error().empty() && still_current(s.to_, paths.to_audacity) && Clock::now() < deadline)
          sent = s.run({}, std::min(deadline, Clock::now() + kStaleCheck));
        if (sent) {
          s.probe_ = std::move(*sent);
          return s;
        }
        last = sent.error().empty() ? "Audacity did not answer on its scripting pipe (is a dialog open in Audacity?)"
                                    : sent.error();
      }
    }
    if (Clock::now() >= deadline) return std::unexpected(Failure{connected_once, last});
    std::this_thread::sleep_for(kRetry);
  }
}

std::expected<Reply, std::string> Session::run(std::string_view command, Clock::time_point deadline) {
  // An empty command only goes on waiting for the reply of the last one.
  if (!command.empty()) {
    std::string line(command);
    line += '\n';
    std::size_t sent = 0;
    while (sent < line.size()) {
      const ssize_t n = write_quietly(to_, line.data() + sent, line.size() - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{to_, POLLOUT, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) > 0) continue;
        return std::unexpected(std::string());
      }
      return std::unexpected(std::string("Audacity closed its scripting pipe"));
    }
  }
  while (true) {
    if (auto r = take_reply(pending_)) return std::move(*r);
    const int wait = remaining_ms(deadline);
    if (wait == 0) return std::unexpected(std::string());  // no answer yet
    pollfd p{from_, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(from_, buf, sizeof buf);
    if (n > 0) {
      pending_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return std::unexpected(std::string("Audacity closed its scripting pipe before it answered"));
    } else if (errno != EAGAIN && errno != EINTR) {
      return std::unexpected(std::string("reading Audacity's answer failed: ") + std::strerror(errno));
    }
  }
}

std::expected<void, Failure> import_at_cursor(const Paths& paths, const std::vector<std::string>& files,
                                              ImportTimes times) {
  std::vector<std::string> names;
  for (const auto& f : files) {
    // A file Audacity cannot open makes it show a dialog, which holds the pipe until closed.
    struct stat st{};
    if (::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(f.c_str(), R_OK) != 0)
      return std::unexpected(Failure{true, "the sound to insert is not a readable file: " + f});
    auto q = quote_argument(f);
    if (!q) return std::unexpected(Failure{true, q.error()});
    names.push_back(std::move(*q));
  }
  auto session = Session::open(paths, Clock::now() + times.connect);
  if (!session) return std::unexpected(session.error());
  const int before = count_tracks(session->probe().output);

  auto step = [&](const std::string& command) -> std::expected<void, Failure> {
    auto r = session->run(command, Clock::now() + times.per_file);
    if (!r) {
      return std::unexpected(Failure{true, r.error().empty() ? "Audacity did not finish \"" + command + "\" in time"
                                                             : r.error()});
    }
    if (!r->ok) return std::unexpected(Failure{true, "Audacity refused \"" + command + "\": " + r->output});
    return {};
  };
  for (const auto& name : names) {
    // The import keeps the selection and selects only the new track, which the alignment then
    // moves to the selection's start.
    if (auto s = step("Import2: Filename=" + name); !s) return s;
    if (auto s = step("Align_StartToSelStart:"); !s) return s;
  }
  auto after = session->run(std::string(kProbe), Clock::now() + times.per_file);
  if (!after || !after->ok) return std::unexpected(Failure{true, "Audacity did not list its tracks after the import"});
  const int added = count_tracks(after->output) - before;
  if (added != static_cast<int>(names.size()))
    return std::unexpected(Failure{true, "Audacity answered the import, but " + std::to_string(added) + " of " +
                                             std::to_string(names.size()) + " tracks appeared"});
  return {};
}

}  // namespace platform::daw::script_pipe
