// Audacity's scripting pipe (its mod-script-pipe module): two FIFOs in /tmp named after the user.
// A command goes in as one line; out come the command's output, a "BatchCommand finished: OK" (or
// "Failed!") line and a blank line. Audacity serves one client at a time and makes both FIFOs anew
// between clients, so a client retries briefly while they are being remade, and a connection that
// lands on the old pair hears nothing: every session starts with a probe command.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::daw::script_pipe {

using Clock = std::chrono::steady_clock;

struct Paths {
  std::string to_audacity;    // we write commands here
  std::string from_audacity;  // and read the answers here
};

// /tmp/audacity_script_pipe.to.<uid> and /tmp/audacity_script_pipe.from.<uid>.
Paths default_paths();

// A command argument in double quotes, with backslash and quote escaped; a line break cannot
// travel in a one-line command and is refused.
std::expected<std::string, std::string> quote_argument(std::string_view value);

struct Reply {
  bool ok = false;
  std::string output;  // what the command printed before its closing line
};

// Takes one whole reply off the front of `buffer` when it holds one.
std::optional<Reply> take_reply(std::string& buffer);

// The number of tracks in the output of "GetInfo: Type=Tracks".
int count_tracks(std::string_view getinfo_output);

struct Failure {
  bool listening = true;  // false: nobody serves the pipe (the module is off, or Audacity is gone)
  std::string text;
};

class Session {
 public:
  // Connects and hears the probe's answer before `deadline`. Either name being something other
  // than a FIFO of this user (a file, a link, another user's FIFO) fails at once, with nothing sent.
  static std::expected<Session, Failure> open(const Paths& paths, Clock::time_point deadline);

  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  ~Session();

  // Sends one command and waits for its whole reply.
  std::expected<Reply, std::string> run(std::string_view command, Clock::time_point deadline);

  // What the probe answered ("GetInfo: Type=Tracks").
  const Reply& probe() const { return probe_; }

 private:
  Session(int to, int from) : to_(to), from_(from) {}
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
  Reply probe_;
};

struct ImportTimes {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds per_file{60000};
};

// Imports each file as a new track and moves it to start at Audacity's cursor (the start of its
// selection), then confirms that the tracks are there.
std::expected<void, Failure> import_at_cursor(const Paths& paths, const std::vector<std::string>& files,
                                              ImportTimes times = {});

}  // namespace platform::daw::script_pipe
