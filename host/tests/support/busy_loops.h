// Processes that spin at normal priority while a test runs, as a loaded machine has beside it:
// started by the test, each pinned to one core in turn (so they spread over the machine rather
// than where the scheduler first puts them), and ended by their own process ids when the object
// goes. Each also ends by itself after `seconds`, so none outlives a test that died.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class BusyLoops {
 public:
  explicit BusyLoops(unsigned n, unsigned seconds = 600) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Built before the forks: the child of a threaded process only calls what is safe there.
    const std::string limit = std::to_string(seconds);
    for (unsigned i = 0; i < n; ++i) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(i % cores, &set);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::sched_setaffinity(0, sizeof set, &set);
        ::execlp("timeout", "timeout", limit.c_str(), "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    // timeout passes the TERM on to the loop it runs.
    for (pid_t pid : pids_) ::kill(pid, SIGTERM);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace test_support
