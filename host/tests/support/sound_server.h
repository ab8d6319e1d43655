// The test sound server for suites that play through or record from PulseAudio: the one the test
// scripts started (SONVEX_TEST_PULSE=1), or a private one started here with the scripts' own helper
// and stopped when the object goes.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

// Runs a shell command and answers what it printed on standard output.
inline std::string run_command(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class SoundServer {
 public:
  SoundServer() {
    const char* given = std::getenv("SONVEX_TEST_PULSE");
    if (given && std::string(given) == "1") return;
    const std::string script = std::string(SONVEX_SOURCE_DIR) + "/scripts/lib/test-env.sh";
    std::istringstream out(run_command(
        "bash -c 'source \"" + script +
        "\" && test_env_start >/dev/null 2>&1; echo \"PULSE_SERVER=$PULSE_SERVER\" && "
        "echo \"XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR\" && echo \"PID=$SONVEX_TEST_PULSE_PID\" && "
        "echo \"PID=$SONVEX_TEST_XVFB_PID\" && echo \"DIR=$SONVEX_TEST_ENV_DIR\"'"));
    for (std::string line; std::getline(out, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
      if (k == "PULSE_SERVER" || k == "XDG_RUNTIME_DIR") setenv(k.c_str(), v.c_str(), 1);
      if (k == "PID" && !v.empty()) pids_.push_back(std::stoi(v));
      if (k == "DIR") dir_ = v;
    }
  }
  ~SoundServer() {
    for (int pid : pids_) kill(pid, SIGTERM);
    if (!dir_.empty()) run_command("rm -rf '" + dir_ + "'");
  }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  bool available() const {
    return run_command("pactl info >/dev/null 2>&1 && echo ok").find("ok") != std::string::npos;
  }

 private:
  std::vector<int> pids_;
  std::string dir_;
};

// A sound server of the test's own (its own runtime directory and socket, a null sink), which the
// test may stop and start again at the same address. Ended by its process id.
class PrivateSoundServer {
 public:
  PrivateSoundServer() {
    char tmpl[] = "/tmp/sonvex-private-pulse.XXXXXX";
    if (char* d = mkdtemp(tmpl)) dir_ = d;
  }
  ~PrivateSoundServer() {
    stop();
    if (!dir_.empty()) run_command("rm -rf '" + dir_ + "'");
  }
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  // The address a client connects to.
  std::string address() const { return "unix:" + dir_ + "/native"; }

  // Starts the server and waits until it answers; false when it does not within 10 s. The server
  // is kept off every D-Bus session bus: with a display named, it would find (or launch) that
  // display's bus and claim its one server name there, and a second private server started beside
  // it, by a test running in parallel, would be refused. With `debug_log` its log (log()) also
  // holds what it says of each stream as it plays, such as a stream that ran dry.
  bool start(int rate = 48000, bool debug_log = false) {
    if (dir_.empty() || pid_ > 0) return false;
    const std::string out = run_command(
        "cd '" + dir_ + "' && env -u DISPLAY DBUS_SESSION_BUS_ADDRESS='unix:path=" + dir_ + "/no-session-bus' HOME='" +
        dir_ + "' XDG_RUNTIME_DIR='" + dir_ + "' PULSE_RUNTIME_PATH='" + dir_ + "' pulseaudio " +
        (debug_log ? "--log-level=debug " : "") +
        "--daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no --system=no -n "
        "--load='module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1' "
        "--load='module-null-sink sink_name=private_sink rate=" + std::to_string(rate) + " channels=2' "
        ">>'" + dir_ + "/pulse.log' 2>&1 & echo $!");
    pid_ = std::atoi(out.c_str());
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      if (answers()) return true;
      run_command("sleep 0.1");
    }
    return false;
  }

  // Ends the server by its process id and waits until it is gone.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    for (int i = 0; i < 100 && alive(pid_); ++i) run_command("sleep 0.05");
    pid_ = 0;
  }

  // Running, and not a zombie waiting for whoever adopted it.
  static bool alive(pid_t pid) {
    const std::string stat = run_command("cat /proc/" + std::to_string(pid) + "/stat 2>/dev/null");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }

  bool answers() const {
    return run_command("pactl -s '" + address() + "' info >/dev/null 2>&1 && echo ok").find("ok") != std::string::npos;
  }

  // Runs pactl against this server.
  std::string pactl(const std::string& args) const { return run_command("pactl -s '" + address() + "' " + args); }

  // The server's process id (0 when it is not running): a test may hold it still with SIGSTOP.
  pid_t pid() const { return pid_; }

  // What the server has logged so far, from byte `from` on; its size tells a test where it stood.
  std::string log(std::size_t from = 0) const {
    std::ifstream in(dir_ + "/pulse.log", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::size_t log_size() const {
    struct stat st {};
    return ::stat((dir_ + "/pulse.log").c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  }

 private:
  std::string dir_;
  pid_t pid_ = 0;
};

}  // namespace test_support
