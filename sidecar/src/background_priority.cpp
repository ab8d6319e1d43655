#include "background_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace sidecar {

void lower_this_thread_priority() {
  // On Linux the nice value belongs to the thread: PRIO_PROCESS with a thread id lowers that thread alone.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
}

void run_at_background_priority(const std::function<void()>& work) {
  std::thread lowered;
  try {
    lowered = std::thread([&work] {
      lower_this_thread_priority();  // and so every analysis thread the work starts
      work();
    });
  } catch (const std::system_error&) {
    work();
    return;
  }
  lowered.join();
}

}  // namespace sidecar
