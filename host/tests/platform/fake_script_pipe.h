// A stand-in for Audacity's scripting pipe, served the way Audacity serves it: per client, both
// FIFOs are made anew, the command FIFO is opened for reading, then the answer FIFO for writing;
// one line is one command; the client's leaving ends the session. Tracks are counted so the
// "GetInfo: Type=Tracks" answers change as files are imported.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/script_pipe.h"

namespace platform_test {

class FakeScriptPipe {
 public:
  // `answer` decides the reply to a command: {ok, output}; the default imports every Import2.
  using Answer = std::function<std::pair<bool, std::string>(const std::string& command, int& tracks)>;

  explicit FakeScriptPipe(const std::filesystem::path& dir, Answer answer = {}) : answer_(std::move(answer)) {
    // An answer written after the client left must fail the write, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(dir);
    paths_ = {(dir / "to").string(), (dir / "from").string()};
    thread_ = std::thread([this] { serve(); });
    // Ready once the first pair exists.
    for (int i = 0; i < 500 && !std::filesystem::exists(paths_.to_audacity); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~FakeScriptPipe() {
    stop_ = true;
    // Wake a blocking open on either FIFO (meeting its other end is enough). The server may not
    // have reached its open yet (a knock then finds no reader and does nothing), so keep knocking
    // until it has ended; the read ends stay open until then so its open for writing can pass.
    std::vector<int> held;
    while (!done_) {
      if (int r = ::open(paths_.from_audacity.c_str(), O_RDONLY | O_NONBLOCK); r >= 0) held.push_back(r);
      if (int w = ::open(paths_.to_audacity.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    thread_.join();
    for (int fd : held) ::close(fd);
    std::filesystem::remove(paths_.to_audacity);
    std::filesystem::remove(paths_.from_audacity);
  }

  const platform::daw::script_pipe::Paths& paths() const { return paths_; }

  std::vector<std::string> commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }
  int tracks() const { return tracks_; }

 private:
  void serve() {
    serve_clients();
    done_ = true;
  }
  void serve_clients() {
    while (!stop_) {
      ::unlink(paths_.to_audacity.c_str());
      ::unlink(paths_.from_audacity.c_str());
      ::mkfifo(paths_.from_audacity.c_str(), 0600);
      ::mkfifo(paths_.to_audacity.c_str(), 0600);
      FILE* in = std::fopen(paths_.to_audacity.c_str(), "r");
      if (!in) return;
      FILE* out = std::fopen(paths_.from_audacity.c_str(), "w");
      if (!out || stop_) {
        std::fclose(in);
        if (out) std::fclose(out);
        return;
      }
      char line[4096];
      while (std::fgets(line, sizeof line, in)) {
        std::string cmd(line);
        if (!cmd.empty() && cmd.back() == '\n') cmd.pop_back();
        {
          std::lock_guard lock(mu_);
          commands_.push_back(cmd);
        }
        int t = tracks_;
        auto [ok, output] = answer_ ? answer_(cmd, t) : standard(cmd, t);
        tracks_ = t;
        std::string reply = output + "\nBatchCommand finished: " + (ok ? "OK" : "Failed!") + "\n\n";
        std::fwrite(reply.data(), 1, reply.size(), out);
        std::fflush(out);
      }
      std::fclose(in);
      std::fclose(out);
    }
  }

 public:
  static std::pair<bool, std::string> standard(const std::string& cmd, int& tracks) {
    if (cmd.starts_with("Import2:")) ++tracks;
    if (cmd == "GetInfo: Type=Tracks") {
      std::string out = "\n[";
      for (int i = 0; i < tracks; ++i) out += std::string(i ? "," : "") + " { \"name\":\"t\", \"kind\":\"wave\" }";
      return {true, out + " ]"};
    }
    return {true, ""};
  }

 private:
  Answer answer_;
  platform::daw::script_pipe::Paths paths_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> tracks_{0};
  std::mutex mu_;
  std::vector<std::string> commands_;
};

}  // namespace platform_test
