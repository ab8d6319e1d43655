// What the service reads from its environment at start: directories, port,
// bearer token, instance tag, and the test-only fault switches.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace sidecar {

// Test-only switches, all read from SONVEX_DEV_SIDECAR_* variables. They let
// the host's supervision tests drive every failure path with the real binary,
// and are honoured only under test (wire/test_switches.h).
struct FaultSwitches {
  std::optional<int> exit_before_port;   // EXIT_BEFORE_PORT=<status>: stderr lines, then exit
  std::optional<int> exit_silently;      // EXIT_SILENTLY=<status>: exit at once, no output
  bool close_stdout = false;             // CLOSE_STDOUT: close stdout before the port line, keep running
  bool never_print_port = false;         // NO_PORT: serve, but never print the port line
  bool zero_port_first = false;          // ZERO_PORT_FIRST: print SIDECAR_PORT=0 before the real line
  bool hang_ping = false;                // HANG_PING: /ping never answers
  std::optional<unsigned> hang_ping_after;  // HANG_PING_AFTER=<n>: answer n pings, then hang
  bool ping_503 = false;                 // PING_503: /ping answers 503
  bool hang_health = false;              // HANG_HEALTH: /health never answers (/ping does)
  bool ignore_sigterm = false;           // IGNORE_SIGTERM: SIGTERM does nothing
  bool spawn_worker = false;             // SPAWN_WORKER: start a worker process inheriting the environment
  enum class Dump { None, BeforePort, AfterPort } fatal_dump = Dump::None;  // FATAL_DUMP=before_port|after_port
  unsigned fatal_dump_delay_ms = 0;      // FATAL_DUMP_DELAY_MS: wait after the port line before dumping
  std::optional<std::string> slow_query; // SLOW_QUERY=<text>: a text search for exactly this query answers late
  unsigned slow_query_ms = 3000;         // SLOW_QUERY_MS: how late
  unsigned index_batch_pause_ms = 0;     // INDEX_BATCH_PAUSE_MS: pause after each indexed batch of 64 files
  std::optional<std::string> crash_on_file;  // CRASH_ON_FILE=<name>: abort when indexing reads a file of this name
  std::optional<std::string> hold_on_file;   // HOLD_ON_FILE=<name>: indexing holds a file of this name unread until stopped
  std::optional<std::string> stall_on_file;  // STALL_ON_FILE=<name>: serving a file of this name never finishes opening it
  std::optional<std::string> hold_walk_at;   // HOLD_WALK_AT=<folder>: indexing's walk holds around its listing
  bool hold_repair = false;                  // HOLD_REPAIR=1: a rebuild holds before its new index takes the old one's place
  bool hold_check = false;                   // HOLD_CHECK=1: the start-up check holds before it reads the index
};

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

FaultSwitches parse_fault_switches(const EnvLookup& env);

struct ServiceEnvironment {
  std::string data_dir;
  std::string models_dir;
  uint16_t port = 0;
  std::string token;
  std::string instance;  // SONVEX_SIDECAR_INSTANCE, empty when absent
  // HOME, inherited from the host: "~/" in a library path of the settings file stands for it.
  std::optional<std::string> home;
  FaultSwitches faults;
};

std::expected<ServiceEnvironment, std::string> read_service_environment(const EnvLookup& env);

EnvLookup process_env();

}  // namespace sidecar
