/*
 * Raises the calling thread's scheduling priority by trying the strongest request first and
 * falling back step by step until one is granted. The decision logic talks only to an abstract
 * scheduler; the real one makes system calls and, when those are refused, D-Bus calls to
 * RealtimeKit, whose limits are fetched once and shared by all threads of the process. The outcome
 * is then compared with the last one kept for the same role, and only a change is printed and
 * emitted as a diagnostic event. A separate switch decides whether new threads and children
 * inherit the priority.
 */
#include "platform/thread_priority.h"

#include <gio/gio.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include "diagnostics/global.h"

namespace platform {

std::string_view audio_thread_role_name(AudioThreadRole role) {
  switch (role) {
    case AudioThreadRole::Render: return "render";
    case AudioThreadRole::Fill: return "fill";
    case AudioThreadRole::Window: return "window";
  }
  return "";
}

// A lower nice value is the stronger request. A real-time wish of 0, as for Window, makes
// raise_current_thread skip every real-time step and go straight to nice.
WantedPriority wanted_priority(AudioThreadRole role) {
  switch (role) {
    case AudioThreadRole::Render: return {4, -11};
    case AudioThreadRole::Fill: return {2, -5};
    case AudioThreadRole::Window: return {0, -10};
  }
  return {};
}

std::string PriorityGrant::text() const {
  switch (kind) {
    case Kind::Realtime: return "realtime " + std::to_string(value) + " (" + std::string(via) + ")";
    case Kind::Nice: return "nice " + std::to_string(value) + " (" + std::string(via) + ")";
    case Kind::None: break;
  }
  return "none";
}

// Returns at the first grant, so later steps run only after refusals. Example for Render:
// real-time 4 is refused and the limit is 3, so 3 is tried; had the limit been 4 or more, the same
// request would not be repeated and RealtimeKit would be next.
PriorityGrant raise_current_thread(AudioThreadRole role, SchedulerAccess& sys) {
  using Kind = PriorityGrant::Kind;
  const WantedPriority want = wanted_priority(role);
  if (want.realtime >= 1) {
    if (sys.set_realtime(want.realtime)) return {Kind::Realtime, want.realtime, "kernel"};
    // Unprivileged, the kernel grants real-time priorities up to RLIMIT_RTPRIO.
    if (const int limit = sys.realtime_limit(); limit >= 1 && limit < want.realtime && sys.set_realtime(limit))
      return {Kind::Realtime, limit, "kernel"};
    if (const auto max = sys.rtkit_max_realtime(); max && *max >= 1) {
      // Never asks above RealtimeKit's maximum: wanting 4 with a maximum of 20 asks for 4, with a
      // maximum of 3 asks for 3.
      const int p = std::min(want.realtime, *max);
      if (sys.rtkit_realtime(p)) return {Kind::Realtime, p, "rtkit"};
    }
  }
  if (sys.set_nice(want.nice)) return {Kind::Nice, want.nice, "kernel"};
  // A minimum of 0 or above would give no raise, so it is skipped. The larger number is the weaker
  // one: wanting -11 with a minimum of -15 asks for -11, with a minimum of -5 asks for -5.
  if (const auto min = sys.rtkit_min_nice(); min && *min < 0) {
    const int n = std::max(want.nice, *min);
    if (sys.rtkit_nice(n)) return {Kind::Nice, n, "rtkit"};
  }
  return {};
}

namespace {

constexpr const char* kRtkitName = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";
constexpr int kBusCallTimeoutMs = 2000;

// This system: the kernel, and RealtimeKit when the system bus offers it (asked once).
class SystemScheduler final : public SchedulerAccess {
 public:
  bool set_realtime(int priority) override {
    sched_param sp{};
    sp.sched_priority = priority;
    // Children (the programs we start) do not inherit it.
    return pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &sp) == 0;
  }
  // On Linux the nice value belongs to each thread, so passing the thread id changes this thread
  // alone.
  bool set_nice(int nice) override { return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0; }
  int realtime_limit() override {
    rlimit rl{};
    if (getrlimit(RLIMIT_RTPRIO, &rl) != 0) return 0;
    // 99 is the highest SCHED_FIFO priority on Linux; capping before the cast also keeps a huge
    // limit from overflowing int.
    return rl.rlim_cur == RLIM_INFINITY ? 99 : static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 99));
  }
  std::optional<int> rtkit_max_realtime() override { return rtkit().max_realtime; }
  std::optional<int> rtkit_min_nice() override { return rtkit().min_nice; }
  // The CPU time bound must be in place before the request. If it is unknown or cannot be set,
  // this counts as a refusal and raise_current_thread goes on to nice.
  bool rtkit_realtime(int priority) override {
    const Rtkit& r = rtkit();
    // RealtimeKit serves only processes that bound their real-time CPU time.
    if (!r.bus || !r.rttime_max_us || !bound_rttime(*r.rttime_max_us)) return false;
    return call(r.bus, "MakeThreadRealtime",
                g_variant_new("(tu)", static_cast<guint64>(gettid()), static_cast<guint32>(priority)));
  }
  bool rtkit_nice(int nice) override {
    const Rtkit& r = rtkit();
    if (!r.bus) return false;
    return call(r.bus, "MakeThreadHighPriority", g_variant_new("(ti)", static_cast<guint64>(gettid()), nice));
  }

 private:
  struct Rtkit {
    GDBusConnection* bus = nullptr;  // kept for the process's life
    std::optional<int> max_realtime, min_nice;
    std::optional<std::int64_t> rttime_max_us;
  };

  // The caller owns the returned value and must unref it: unpacking "(v)" hands out a new
  // reference, which outlives the reply released here.
  static std::optional<GVariant*> property(GDBusConnection* bus, const char* name) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, kRtkitName, kRtkitPath, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", kRtkitName, name), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &err);
    if (!r) {
      g_clear_error(&err);
      return std::nullopt;
    }
    GVariant* inner = nullptr;
    g_variant_get(r, "(v)", &inner);
    g_variant_unref(r);
    return inner;
  }

  // Accepts both integer widths, since the properties read here need not share one type; any other
  // type counts as absent.
  static std::optional<std::int64_t> integer_property(GDBusConnection* bus, const char* name) {
    auto v = property(bus, name);
    if (!v) return std::nullopt;
    std::optional<std::int64_t> out;
    if (g_variant_is_of_type(*v, G_VARIANT_TYPE_INT32)) out = g_variant_get_int32(*v);
    else if (g_variant_is_of_type(*v, G_VARIANT_TYPE_INT64)) out = g_variant_get_int64(*v);
    g_variant_unref(*v);
    return out;
  }

  // Looked up once: a system without RealtimeKit answers the same every time.
  const Rtkit& rtkit() {
    // The first thread to get here does the lookup while others wait for it. An early return still
    // completes the once, so a failed lookup is not retried. Each property read may block for up
    // to kBusCallTimeoutMs, but a thread the kernel grants real-time directly never comes this
    // way.
    std::call_once(rtkit_once_, [this] {
      GError* err = nullptr;
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
      if (!bus) {
        g_clear_error(&err);
        return;
      }
      const auto max = integer_property(bus, "MaxRealtimePriority");
      // Without this property the service counts as unreachable: bus stays null and the limits
      // stay empty, so the RealtimeKit steps in raise_current_thread are all passed over.
      if (!max) {
        g_object_unref(bus);
        return;
      }
      rtkit_.bus = bus;
      rtkit_.max_realtime = static_cast<int>(*max);
      if (auto n = integer_property(bus, "MinNiceLevel")) rtkit_.min_nice = static_cast<int>(*n);
      rtkit_.rttime_max_us = integer_property(bus, "RTTimeUSecMax");
    });
    return rtkit_;
  }

  // The limit covers the whole process, not one thread. A finite hard limit already at or below
  // max_us is kept, as the soft limit cannot exceed it; otherwise both are set to max_us, and an
  // unprivileged process cannot raise the hard one again.
  static bool bound_rttime(std::int64_t max_us) {
    if (max_us <= 0) return false;
    rlimit rl{};
    if (getrlimit(RLIMIT_RTTIME, &rl) == 0 && rl.rlim_max != RLIM_INFINITY &&
        rl.rlim_max <= static_cast<rlim_t>(max_us))
      return true;
    rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(max_us);
    return setrlimit(RLIMIT_RTTIME, &rl) == 0;
  }

  // The args built by g_variant_new are floating, so the D-Bus call takes them over and nothing is
  // left to free here. An error reply and a timeout both end as false.
  static bool call(GDBusConnection* bus, const char* method, GVariant* args) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, kRtkitName, kRtkitPath, kRtkitName, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &err);
    if (!r) {
      g_clear_error(&err);
      return false;
    }
    g_variant_unref(r);
    return true;
  }

  std::once_flag rtkit_once_;
  Rtkit rtkit_;
};

}  // namespace

PriorityGrant raise_audio_thread(AudioThreadRole role) {
  // One instance for all threads, so they share a single RealtimeKit lookup.
  static SystemScheduler sys;
  const PriorityGrant granted = raise_current_thread(role, sys);

  static std::mutex mu;
  // Indexed by the role's enum value, so a new role needs a larger array.
  static std::array<std::optional<PriorityGrant>, 3> recorded;
  {
    // The lock covers only the compare and the store; printing and emitting happen after it is let
    // go.
    std::lock_guard lock(mu);
    auto& last = recorded[static_cast<std::size_t>(role)];
    // An empty slot equals no grant, so a role's first result is reported even when it is "none".
    if (last == granted) return granted;
    last = granted;
  }
  const std::string_view name = audio_thread_role_name(role);
  std::fprintf(stderr, "[native-audio] %.*s thread priority: %s\n", static_cast<int>(name.size()), name.data(),
               granted.text().c_str());
  const char* policy = granted.kind == PriorityGrant::Kind::Realtime ? "realtime"
                       : granted.kind == PriorityGrant::Kind::Nice   ? "nice"
                                                                     : "none";
  diagnostics::global::emit("native_audio.thread_priority", diagnostics::LEVEL_INFO,
                            "the audio thread's scheduling priority as the system granted it",
                            {{"thread", std::string(name)},
                             {"policy", std::string(policy)},
                             {"priority", static_cast<std::int64_t>(granted.value)},
                             {"via", granted.via.empty() ? std::string("none") : std::string(granted.via)}});
  return granted;
}

// Reads the current parameters and writes them back with one flag changed, so a thread at
// real-time 4 stays at 4. If the read fails, nothing is changed.
bool hand_priority_on(bool on) {
  int policy = 0;
  sched_param sp{};
  if (pthread_getschedparam(pthread_self(), &policy, &sp) != 0) return false;
  // The policy and the nice value stay as they are; only what new threads and children inherit
  // changes.
  policy = on ? policy & ~SCHED_RESET_ON_FORK : policy | SCHED_RESET_ON_FORK;
  return pthread_setschedparam(pthread_self(), policy, &sp) == 0;
}

}  // namespace platform
