// The test sound server for suites that play through or record from PulseAudio: the one the test
// scripts started (SONVEX_TEST_PULSE=1), or a private one started here with the scripts' own helper
// and stopped when the object goes.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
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

}  // namespace test_support
