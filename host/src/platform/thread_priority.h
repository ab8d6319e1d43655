// Scheduling priority for this process's audio threads: the sound server's I/O thread, which runs
// the render step, and the streaming fill workers. On a busy machine a thread at the normal
// priority waits behind every other runnable thread and the device runs dry; audio programs ask
// for a real-time policy instead. Each thread asks for itself, in this order: the kernel directly
// (SCHED_FIFO, within RLIMIT_RTPRIO unless privileged), RealtimeKit on the system bus, then a
// raised nice value the same two ways. A refusal is quiet; what a role was granted is recorded
// whenever it changes.
//
// The window's main thread asks too, for a raised nice value only (never real-time: it runs the
// page's whole main loop): it takes the page's pause, seek and play, and on a busy machine at the
// normal priority each waits behind every other runnable thread before it reaches the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class AudioThreadRole : std::uint8_t { Render, Fill, Window };

std::string_view audio_thread_role_name(AudioThreadRole role);

// What a role asks for. The render thread sits just below the sound server's own default (5), so
// it never delays the server's mixing; the fill worker below it. The window's thread asks for no
// real-time priority.
struct WantedPriority {
  int realtime = 0;  // SCHED_FIFO priority; 0 asks for none
  int nice = 0;      // the fallback
};
WantedPriority wanted_priority(AudioThreadRole role);

struct PriorityGrant {
  enum class Kind : std::uint8_t { None, Realtime, Nice } kind = Kind::None;
  int value = 0;          // the real-time priority or the nice value granted
  std::string_view via;   // "kernel" or "rtkit"; empty for none
  // "realtime 4 (kernel)", "nice -11 (rtkit)", "none".
  std::string text() const;
  bool operator==(const PriorityGrant&) const = default;
};

// The calling thread's scheduler as the system offers it. The real one asks the kernel and
// RealtimeKit; tests pass a fake.
class SchedulerAccess {
 public:
  virtual ~SchedulerAccess() = default;
  // Both for the calling thread; false when refused.
  virtual bool set_realtime(int priority) = 0;
  virtual bool set_nice(int nice) = 0;
  // RLIMIT_RTPRIO's soft limit: the highest real-time priority an unprivileged thread may take.
  virtual int realtime_limit() = 0;
  // RealtimeKit's bounds; none when it is not reachable.
  virtual std::optional<int> rtkit_max_realtime() = 0;
  virtual std::optional<int> rtkit_min_nice() = 0;
  virtual bool rtkit_realtime(int priority) = 0;
  virtual bool rtkit_nice(int nice) = 0;
};

// Raises the calling thread as far as the system grants what `role` asks for.
PriorityGrant raise_current_thread(AudioThreadRole role, SchedulerAccess& sys);

// The same on this system, recorded ("native_audio.thread_priority" and one console line) when the
// role's grant differs from the last one recorded.
PriorityGrant raise_audio_thread(AudioThreadRole role);

// Whether the threads and programs the calling thread starts from now on share its priority (on)
// or begin at the normal one (off: SCHED_RESET_ON_FORK); the calling thread keeps its own either
// way. The window's thread raises itself, with this on, just before the page's process starts, so
// that process shares the raise, and then turns it off: worker pools and the search service it
// starts later are background work. On first, as a restart in place keeps it off (only a privileged
// thread may turn it on again). False when refused.
bool hand_priority_on(bool on);

}  // namespace platform
