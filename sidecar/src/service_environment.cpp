/*
 * Turns environment variables into the service's start settings. Every value is fetched through a
 * lookup function passed in, so process_env can supply the real environment and another lookup can
 * stand in for it. read_service_environment stops at the first required variable that is missing
 * or empty, or at a bad port, and answers with that reason. The fault switches are parsed last,
 * through the test-run gate, and a malformed one does not fail the start.
 */
#include "service_environment.h"

#include "wire/test_switches.h"

#include <cctype>
#include <cstdlib>

namespace sidecar {
namespace {

// Unset, empty, 0, false, no and off count as off in any letter case. Anything else is on, "2"
// included.
bool truthy(const std::optional<std::string>& v) {
  if (!v) return false;
  std::string s;
  for (char c : *v) s.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  return !(s.empty() || s == "0" || s == "false" || s == "no" || s == "off");
}

std::optional<long> to_long(const std::string& s) {
  // strtol would read an empty string as 0 with end at the terminator, passing the check below.
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  // strtol stops at the first character it cannot use: "12ms" leaves end at "m" and is refused
  // whole, not read as 12.
  if (*end != '\0') return std::nullopt;
  return v;
}

// A status switch: "1"/"true" exit with 1, a number in 1..255 with that status.
std::optional<int> exit_status(const std::optional<std::string>& v) {
  if (!truthy(v)) return std::nullopt;
  auto n = to_long(*v);
  // Out of range falls through to 1, as a word does: "300" and "true" both give 1, "3" gives 3.
  if (n && *n >= 1 && *n <= 255) return int(*n);
  return 1;
}

}  // namespace

FaultSwitches parse_fault_switches(const EnvLookup& lookup) {
  FaultSwitches f;
  // Every switch here is a test switch: outside a test run none of them exists.
  const auto env = [&lookup](const char* name) { return test_switches::test_switch(name, lookup); };
  f.exit_before_port = exit_status(env("SONVEX_DEV_SIDECAR_EXIT_BEFORE_PORT"));
  f.exit_silently = exit_status(env("SONVEX_DEV_SIDECAR_EXIT_SILENTLY"));
  f.close_stdout = truthy(env("SONVEX_DEV_SIDECAR_CLOSE_STDOUT"));
  f.never_print_port = truthy(env("SONVEX_DEV_SIDECAR_NO_PORT"));
  f.zero_port_first = truthy(env("SONVEX_DEV_SIDECAR_ZERO_PORT_FIRST"));
  f.hang_ping = truthy(env("SONVEX_DEV_SIDECAR_HANG_PING"));
  if (auto v = env("SONVEX_DEV_SIDECAR_HANG_PING_AFTER")) {
    auto n = to_long(*v);
    if (n && *n >= 0) f.hang_ping_after = unsigned(*n);
  }
  f.ping_503 = truthy(env("SONVEX_DEV_SIDECAR_PING_503"));
  f.hang_health = truthy(env("SONVEX_DEV_SIDECAR_HANG_HEALTH"));
  f.ignore_sigterm = truthy(env("SONVEX_DEV_SIDECAR_IGNORE_SIGTERM"));
  f.spawn_worker = truthy(env("SONVEX_DEV_SIDECAR_SPAWN_WORKER"));
  // Any value that is on, except exactly "after_port", dumps before the port line, so "1" does
  // too.
  if (auto v = env("SONVEX_DEV_SIDECAR_FATAL_DUMP"); truthy(v))
    f.fatal_dump = *v == "after_port" ? FaultSwitches::Dump::AfterPort : FaultSwitches::Dump::BeforePort;
  if (auto v = env("SONVEX_DEV_SIDECAR_FATAL_DUMP_DELAY_MS")) {
    auto n = to_long(*v);
    if (n && *n >= 0) f.fatal_dump_delay_ms = unsigned(*n);
  }
  if (auto v = env("SONVEX_DEV_SIDECAR_SLOW_QUERY"); truthy(v)) f.slow_query = *v;
  if (auto v = env("SONVEX_DEV_SIDECAR_SLOW_QUERY_MS")) {
    auto n = to_long(*v);
    if (n && *n >= 0) f.slow_query_ms = unsigned(*n);
  }
  if (auto v = env("SONVEX_DEV_SIDECAR_INDEX_BATCH_PAUSE_MS")) {
    auto n = to_long(*v);
    if (n && *n >= 0) f.index_batch_pause_ms = unsigned(*n);
  }
  if (auto v = env("SONVEX_DEV_SIDECAR_CRASH_ON_FILE"); truthy(v)) f.crash_on_file = *v;
  if (auto v = env("SONVEX_DEV_SIDECAR_HOLD_ON_FILE"); truthy(v)) f.hold_on_file = *v;
  if (auto v = env("SONVEX_DEV_SIDECAR_STALL_ON_FILE"); truthy(v)) f.stall_on_file = *v;
  // Tested only for being empty, so a folder named "no" or "0" can be given; truthy would drop it.
  if (auto v = env("SONVEX_DEV_SIDECAR_HOLD_WALK_AT"); v && !v->empty()) f.hold_walk_at = *v;
  f.hold_repair = truthy(env("SONVEX_DEV_SIDECAR_HOLD_REPAIR"));
  f.hold_check = truthy(env("SONVEX_DEV_SIDECAR_HOLD_CHECK"));
  return f;
}

std::expected<ServiceEnvironment, std::string> read_service_environment(const EnvLookup& env) {
  ServiceEnvironment e;
  auto data = env("DATA_DIR");
  if (!data || data->empty()) return std::unexpected("DATA_DIR is not set");
  e.data_dir = *data;
  auto models = env("MODELS_DIR");
  if (!models || models->empty()) return std::unexpected("MODELS_DIR is not set");
  e.models_dir = *models;
  if (auto p = env("SIDECAR_PORT"); p && !p->empty()) {
    auto n = to_long(*p);
    // The range is checked before the narrowing below, where 65536 would wrap to 0.
    if (!n || *n < 0 || *n > 65535) return std::unexpected("SIDECAR_PORT is not a port number: " + *p);
    e.port = uint16_t(*n);
  }
  auto token = env("SONVEX_SIDECAR_TOKEN");
  // Without a token every request would be open to any local process.
  if (!token || token->empty()) return std::unexpected("SONVEX_SIDECAR_TOKEN is not set");
  e.token = *token;
  if (auto inst = env("SONVEX_SIDECAR_INSTANCE")) e.instance = *inst;
  e.home = env("HOME");
  e.faults = parse_fault_switches(env);
  return e;
}

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // Null means unset; a variable set to nothing comes back as an empty string instead.
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

}  // namespace sidecar
