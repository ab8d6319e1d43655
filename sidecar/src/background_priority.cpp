#include "background_priority.h"

#include <sys/resource.h>
#include <unistd.h>

namespace sidecar {

void lower_this_thread_priority() {
  // On Linux the nice value belongs to the thread: PRIO_PROCESS with a thread id lowers that thread alone.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
}

}  // namespace sidecar
