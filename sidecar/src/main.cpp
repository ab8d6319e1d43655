// sonvex-ornit-sidecar: the local search service. Started by the host with its
// directories, port and bearer token in the environment; announces its port
// with one "SIDECAR_PORT=<n>" line on standard output; stops on SIGTERM, and
// when the host that started it is gone (its lifeline pipe reports end of file).
#include "check_hold.h"
#include "data_folder.h"
#include "host_lifeline.h"
#include "http_service.h"
#include "library_admin.h"
#include "library_service.h"
#include "private_files.h"
#include "repair_hold.h"
#include "service_config.h"
#include "service_environment.h"
#include "sqlite_db.h"
#include "upload_scratch.h"
#include "wire/data_folder_lock.h"
#include "wire/start_faults.h"
#include "wire/test_switches.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace sidecar;

namespace {

void write_fatal_dump() {
  // The shape the host's output intake recognises as a native fault dump.
  std::fprintf(stderr,
               "Fatal Python error: Segmentation fault\n\n"
               "Current thread 0x%016llx (most recent call first):\n"
               "  File \"sonvex-ornit-sidecar\", line 1 in simulated_fault\n",
               static_cast<unsigned long long>(::getpid()));
  std::fflush(stderr);
  std::abort();
}

// The host's lifeline, when the host handed one over: its end is a SIGTERM.
void watch_lifeline() {
  if (auto fd = parse_lifeline_fd(process_env()(kHostLifelineEnv)))
    watch_host_lifeline(*fd, [] { ::kill(::getpid(), SIGTERM); });
}

// A worker process of this service: holds the inherited environment (and so
// the instance tag) and lives until it is terminated, or until the host is gone.
[[noreturn]] void run_worker() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The SIGTERM disposition stays as inherited: a service started to ignore SIGTERM has a worker
  // that ignores it too, from its first instant, so a stop must escalate to SIGKILL for both.
  watch_lifeline();
  for (;;) pause();
}

void spawn_worker() {
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("sonvex-ornit-sidecar: worker fork failed");
    return;
  }
  if (pid == 0) {
    setenv("SONVEX_SIDECAR_WORKER_ROLE", "1", 1);
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    execv(exe, argv);
    _exit(127);
  }
  std::printf("SIDECAR_WORKER_PID=%d\n", pid);
  std::fflush(stdout);
}

// The host sends SIGKILL 500 ms after SIGTERM. A thread stuck in a read (a
// file on a mount that stopped answering) would hold the orderly stop up for
// good, so past this limit the process leaves as it stands: what the index
// committed stays, and an index run resumes at the next start.
constexpr std::chrono::milliseconds kStopLimit{200};

// Armed as the signal is taken, so the limit counts from the signal rather than from whenever a
// busy machine first runs the new thread. The note goes out in one write, without stdio's lock:
// that lock may be held by a thread that a busy machine leaves waiting for the processor. And only
// when stderr takes it at once: a pipe the host has stopped reading stays full, and a write to it
// would wait for good.
void leave_if_the_stop_lingers() {
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  std::thread([deadline] {
    std::this_thread::sleep_until(deadline);
    char note[96];
    const int n = std::snprintf(note, sizeof note, "sonvex-ornit-sidecar: the stop did not end within %lld ms; leaving now\n",
                                static_cast<long long>(kStopLimit.count()));
    pollfd err{STDERR_FILENO, POLLOUT, 0};
    if (n > 0 && ::poll(&err, 1, 0) == 1 && (err.revents & POLLOUT)) {
      [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, note, std::min(size_t(n), sizeof note - 1));
    }
    _exit(0);
  }).detach();
}

void reap_children(int) {
  const int saved = errno;  // the interrupted code may be about to read its own errno
  while (waitpid(-1, nullptr, WNOHANG) > 0) {}
  errno = saved;
}

}  // namespace

int main() {
  // Only the worker switch starts a worker, and only in a test run.
  if (test_switches::test_switch("SONVEX_SIDECAR_WORKER_ROLE") == "1") run_worker();

  auto env = read_service_environment(process_env());
  if (!env) {
    std::fprintf(stderr, "sonvex-ornit-sidecar: %s\n", env.error().c_str());
    return start_faults::kRefusalExitStatus;
  }
  const FaultSwitches& faults = env->faults;
  if (faults.exit_silently) _exit(*faults.exit_silently);
  if (faults.exit_before_port) {
    std::fprintf(stderr, "sonvex-ornit-sidecar: starting\n");
    std::fprintf(stderr, "sonvex-ornit-sidecar: simulated start failure before the port line\n");
    std::fflush(stderr);
    std::exit(*faults.exit_before_port);
  }
  if (faults.fatal_dump == FaultSwitches::Dump::BeforePort) write_fatal_dump();

  // SIGTERM and SIGINT are taken by sigwait on the main thread; every other
  // thread inherits the blocked mask.
  if (faults.ignore_sigterm) signal(SIGTERM, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, reap_children);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  if (!faults.ignore_sigterm) sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // After the mask, so the watcher thread leaves SIGTERM to the sigwait below.
  watch_lifeline();

  const std::string index_name = "sonvex-index.sqlite3";
  auto unusable = [&](const std::string& problem) {
    std::fprintf(stderr, "sonvex-ornit-sidecar: %.*s%s: %s\n", int(start_faults::kDataFolderUnusable.size()),
                 start_faults::kDataFolderUnusable.data(), env->data_dir.c_str(), problem.c_str());
    return start_faults::kRefusalExitStatus;
  };
  if (auto problem = data_folder_problem(env->data_dir, index_name, kSettingsFileName)) return unusable(*problem);
  // One service per data folder, held until this process ends: a second one would write its own
  // settings over this one's. Taken before anything in the folder is read or touched.
  auto folder_lock = data_folder_lock::take(env->data_dir);
  if (!folder_lock) return unusable(folder_lock.error());
  if (folder_lock->unsupported)
    std::fprintf(stderr, "sonvex-ornit-sidecar: the data folder's file system keeps no locks; "
                         "a second search service on it would not be refused\n");
  // Read before anything in the folder is touched. A settings file that is there but cannot be
  // read is never taken for a first start: the defaults would be written over it.
  auto config = load_service_config(env->data_dir, env->home);
  if (!config && config.error().kind == ConfigProblem::Kind::Unreadable) return unusable(config.error().text);
  // As with an index from a newer version: the file is left as it is, and the service stops.
  if (!config && (config.error().kind == ConfigProblem::Kind::Newer ||
                  config.error().kind == ConfigProblem::Kind::VersionUnreadable)) {
    std::fprintf(stderr, "sonvex-ornit-sidecar: %s\n", config.error().text.c_str());
    return start_faults::kRefusalExitStatus;
  }
  // A settings file that does not parse is kept aside, never overwritten, and the service starts
  // with defaults so the application stays usable. The libraries it listed keep their files in
  // the index: only a removal the user asked for takes them out.
  std::string set_aside;
  if (!config) {
    // One that cannot be moved aside would be written over by the next change of settings.
    auto aside = set_settings_aside(env->data_dir);
    if (!aside)
      return unusable(std::string("its settings file is not valid and cannot be set aside (") + kSettingsFileName + ": " +
                      aside.error() + ")");
    set_aside = settings_set_aside_line(config.error(), *aside);
    std::fprintf(stderr, "sonvex-ornit-sidecar: %s\n", set_aside.c_str());
    config = ServiceConfig{};
  }
  make_data_dir_private(env->data_dir);
  if (size_t swept = sweep_upload_scratch(env->data_dir))
    std::fprintf(stderr, "sonvex-ornit-sidecar: removed %zu upload files a previous run left\n", swept);
  std::vector<IndexNote> index_notes;
  auto store = IndexStore::open(env->data_dir + "/" + index_name, &index_notes);
  if (!store) {
    std::fprintf(stderr, "sonvex-ornit-sidecar: %s\n", store.error().c_str());
    // SQLite meets a disk without room as an I/O error when it sizes its shared-memory file, which
    // reads as a broken disk: a full one is named, as the data folder's problem.
    if (disk_nearly_full(env->data_dir) && unwritable_reason(store.error(), env->data_dir))
      return unusable("the disk holding it is full, so its index cannot be opened; free some space on it");
    return start_faults::kRefusalExitStatus;
  }
  for (const auto& n : index_notes) std::fprintf(stderr, "sonvex-ornit-sidecar: %s\n", n.text.c_str());

  // The host leaves the tag of the instance it stopped in order; anything
  // else means the last run ended abruptly and its index run is resumed.
  const std::string token_path = env->data_dir + "/.ingest_clean_exit";
  std::string clean_tag = read_file_text(token_path);
  auto last_instance = (*store)->get_state("instance").value_or(std::nullopt);
  bool clean = last_instance && !clean_tag.empty() && clean_tag == *last_instance;
  if (last_instance) {
    std::fprintf(stderr, "sonvex-ornit-sidecar: previous run %s\n",
                 clean ? "stopped cleanly" : "ended without a clean stop; resuming its work");
  }
  ::unlink(token_path.c_str());
  (*store)->set_state("instance", env->instance);
  (*store)->set_state("previous_exit_clean", clean ? "1" : "0");

  LibraryService lib(env->data_dir, env->models_dir, std::move(*store), *config);
  for (const auto& n : index_notes) {
    if (n.set_aside) lib.note_rebuild(n);
    else if (n.for_user) lib.log_line(n.text);
  }
  if (!set_aside.empty()) lib.log_line(set_aside);
  for (const auto& note : config->set_aside_notes) {
    std::fprintf(stderr, "sonvex-ornit-sidecar: %s\n", note.c_str());
    lib.log_line(note);
  }
  // Before anything is served: a library change a stop cut short is finished, so a removed
  // library is never searched again and a moved one is found at its new place.
  for (const auto& line : finish_library_changes(lib)) std::fprintf(stderr, "sonvex-ornit-sidecar: %s\n", line.c_str());
  for (const auto& line : read_configured_paths(lib)) std::fprintf(stderr, "sonvex-ornit-sidecar: %s\n", line.c_str());
  lib.set_batch_pause_ms(faults.index_batch_pause_ms);
  lib.set_crash_on_file(faults.crash_on_file);
  lib.set_walk_hold(faults.hold_walk_at);
  lib.set_hold_on_file(faults.hold_on_file);
  if (faults.hold_repair) lib.store().set_before_replace(hold_repair(lib.store().db(), env->data_dir));
  lib.start_verify(faults.hold_check ? hold_check(env->data_dir) : std::function<void()>{});
  lib.poll_model();
  if (!lib.config().library_roots.empty()) lib.start_rescan({});

  HttpService http(lib, *env);
  auto port = http.bind();
  if (!port) {
    std::fprintf(stderr, "sonvex-ornit-sidecar: %s\n", port.error().c_str());
    return start_faults::kRefusalExitStatus;
  }
  if (faults.spawn_worker) spawn_worker();

  std::thread server([&] { http.serve(); });
  if (faults.close_stdout) {
    std::fclose(stdout);
  } else if (!faults.never_print_port) {
    if (faults.zero_port_first) std::printf("SIDECAR_PORT=0\n");
    std::printf("SIDECAR_PORT=%u\n", unsigned(*port));
    std::fflush(stdout);
  }
  if (faults.fatal_dump == FaultSwitches::Dump::AfterPort) {
    std::this_thread::sleep_for(std::chrono::milliseconds(faults.fatal_dump_delay_ms));
    write_fatal_dump();
  }

  // The stop wakes the model watch rather than waiting out its pause.
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  std::thread model_watch([&] {
    std::unique_lock lock(done_mu);
    while (!done_cv.wait_for(lock, std::chrono::milliseconds(250), [&] { return done; }) && !lib.model_ready()) {
      lock.unlock();
      lib.poll_model();
      lock.lock();
    }
  });

  int sig = 0;
  sigwait(&stop_signals, &sig);
  leave_if_the_stop_lingers();
  std::fprintf(stderr, "sonvex-ornit-sidecar: stopping (signal %d)\n", sig);
  {
    std::lock_guard lock(done_mu);
    done = true;
  }
  done_cv.notify_all();
  lib.request_stop();
  http.stop();
  server.join();
  model_watch.join();
  return 0;
}
