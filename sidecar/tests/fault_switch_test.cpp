// Each SONVEX_DEV_SIDECAR_* switch, as the supervision tests of the host see it.
#include "service_harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

using namespace sidecar_test;
using namespace std::chrono_literals;

namespace {

// Runs the service with switches set in its environment and checks the resulting fault from
// outside: exit status, stderr, the port line on stdout, HTTP answers and child processes. The
// service tests make a Dirs first, then a ServiceProcess on its folders, then call start, whose
// result holds the port if one was announced. wait_exit gives a wait status, or nothing when the
// time runs out. A hang shows as a short request that brings no bytes on a connection still open.
// Workers are found by their SIDECAR_WORKER_PID= line and watched through /proc, which one test
// checks by itself with a forked child.
struct Dirs {
  TempDir dir;
  // Both paths are built from dir, so dir has to stay declared before them.
  fs::path data = dir.path / "data", models = dir.path / "models";
  // Only models is created here; data is no more than a path at this point.
  Dirs() { fs::create_directories(models); }
};

// Sends no token, unlike the /health request written out further down. Connection: close asks the
// server to end the connection after its answer.
std::string ping() { return "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"; }

// The stat line reads like "42 (name) S 1 ...". The name may itself hold spaces and brackets, so
// the state is looked for two places after the last closing bracket. A zombie (Z) counts as gone,
// since it has ended and only waits for its parent to collect it.
bool process_alive(int pid) {
  const std::string s = read_all("/proc/" + std::to_string(pid) + "/stat");
  if (s.empty()) return false;
  auto p = s.rfind(')');
  return p != std::string::npos && s.size() > p + 2 && s[p + 2] != 'Z';
}

}  // namespace

// The process checks above read /proc while processes end: the stat file of one that ended
// between the open and the read fails the read, and reads as nothing.
TEST(FaultSwitches, AProcessThatEndsBetweenTheOpenAndTheReadReadsAsGone) {
  // The child only waits to be killed. Should it wake, _exit ends it without running the test
  // program's own cleanup a second time.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(process_alive(child));
  // Opened while the child lives, because its /proc folder goes away once it is collected and an
  // open by name would then fail too early for this case.
  const int held = ::open(("/proc/" + std::to_string(child) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ::kill(child, SIGKILL);
  // Until it is collected the child is a zombie whose stat file can still be read, so the read
  // below has to come after this.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // Opens again the file held above.
  std::string got = "unread";
  EXPECT_NO_THROW(got = read_all("/proc/self/fd/" + std::to_string(held)));
  // The text began as "unread", so an empty one shows that read_all returned normally with
  // nothing.
  EXPECT_EQ(got, "");
  ::close(held);
  EXPECT_FALSE(process_alive(child));
}

TEST(FaultSwitches, StartFailuresBeforeThePortLine) {
  struct Case {
    const char* name;
    const char* value;
    int exit_code;
    bool says_something;
  };
  // The value of EXIT_BEFORE_PORT is the exit status itself, which the row with 7 shows. The
  // silent switch ends with the same status 1 as the first row, so only an empty stderr tells the
  // two apart.
  const Case cases[] = {{"SONVEX_DEV_SIDECAR_EXIT_BEFORE_PORT", "1", 1, true},
                        {"SONVEX_DEV_SIDECAR_EXIT_BEFORE_PORT", "7", 7, true},
                        {"SONVEX_DEV_SIDECAR_EXIT_SILENTLY", "1", 1, false}};
  for (const auto& c : cases) {
    Dirs d;
    ServiceProcess svc(d.data, d.models, {{c.name, c.value}});
    auto s = svc.start(5s);
    EXPECT_FALSE(s.port) << c.name;
    auto st = svc.wait_exit(5s);
    ASSERT_TRUE(st) << c.name;
    ASSERT_TRUE(WIFEXITED(*st));
    EXPECT_EQ(WEXITSTATUS(*st), c.exit_code) << c.name;
    EXPECT_EQ(!svc.stderr_text().empty(), c.says_something) << c.name << ": " << svc.stderr_text();
  }
}

TEST(FaultSwitches, FatalDumpBeforeThePortLine) {
  Dirs d;
  ServiceProcess svc(d.data, d.models, {{"SONVEX_DEV_SIDECAR_FATAL_DUMP", "1"}});
  EXPECT_FALSE(svc.start(5s).port);
  auto st = svc.wait_exit(5s);
  ASSERT_TRUE(st);
  // The dump ends the process by a signal, so there is no exit status to read here.
  EXPECT_TRUE(WIFSIGNALED(*st));
  auto err = svc.stderr_text();
  // Both phrases are wording that a Python interpreter prints when it dies of a fatal error.
  EXPECT_NE(err.find("Fatal Python error:"), std::string::npos) << err;
  EXPECT_NE(err.find("Current thread 0x"), std::string::npos) << err;
}

TEST(FaultSwitches, FatalDumpAfterThePortLine) {
  Dirs d;
  // The value after_port moves the dump behind the port line, and the delay of 100 ms leaves time
  // for that line to be read before the process dies.
  ServiceProcess svc(d.data, d.models,
                     {{"SONVEX_DEV_SIDECAR_FATAL_DUMP", "after_port"}, {"SONVEX_DEV_SIDECAR_FATAL_DUMP_DELAY_MS", "100"}});
  EXPECT_TRUE(svc.start(5s).port);
  auto st = svc.wait_exit(5s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFSIGNALED(*st));
  EXPECT_NE(svc.stderr_text().find("Fatal Python error:"), std::string::npos);
}

TEST(FaultSwitches, OutputSwitchesKeepTheServiceRunning) {
  {
    Dirs d;
    ServiceProcess svc(d.data, d.models, {{"SONVEX_DEV_SIDECAR_CLOSE_STDOUT", "1"}});
    auto s = svc.start(3s);
    EXPECT_FALSE(s.port);
    // The first two parts both give no port from a running process. They differ in what a reader
    // of stdout sees: here the end of the stream, in the next part an open pipe on which no port
    // comes.
    EXPECT_TRUE(svc.stdout_closed());
    EXPECT_TRUE(svc.running());
  }
  {
    Dirs d;
    ServiceProcess svc(d.data, d.models, {{"SONVEX_DEV_SIDECAR_NO_PORT", "1"}});
    auto s = svc.start(1500ms);
    EXPECT_FALSE(s.port);
    EXPECT_FALSE(svc.stdout_closed());
    EXPECT_TRUE(svc.running());
  }
  {
    Dirs d;
    ServiceProcess svc(d.data, d.models, {{"SONVEX_DEV_SIDECAR_ZERO_PORT_FIRST", "1"}});
    auto s = svc.start(5s);
    // The port found is not the 0 of the first line: start has to pass over that one and take the
    // next, and the ping below proves that the service listens there.
    ASSERT_TRUE(s.port);
    ASSERT_GE(s.stdout_lines.size(), 2u);
    EXPECT_EQ(s.stdout_lines[0], "SIDECAR_PORT=0");
    // rfind with position 0 looks only at the start, so it gives 0 exactly when the answer begins
    // with this text.
    EXPECT_EQ(raw_request(*s.port, ping(), 3s).bytes.rfind("HTTP/1.1 200", 0), 0u);
  }
}

TEST(FaultSwitches, PingFaults) {
  {
    Dirs d;
    ServiceProcess svc(d.data, d.models, {{"SONVEX_DEV_SIDECAR_PING_503", "1"}});
    auto s = svc.start();
    ASSERT_TRUE(s.port);
    auto r = raw_request(*s.port, ping(), 3s);
    EXPECT_EQ(r.bytes.rfind("HTTP/1.1 503", 0), 0u) << r.bytes;
    EXPECT_EQ(svc.get("/health")["success"], true) << "only /ping is affected";
  }
  {
    Dirs d;
    ServiceProcess svc(d.data, d.models, {{"SONVEX_DEV_SIDECAR_HANG_PING", "1"}});
    auto s = svc.start();
    ASSERT_TRUE(s.port);
    auto r = raw_request(*s.port, ping(), 600ms);
    EXPECT_TRUE(r.bytes.empty());
    // No bytes on a connection still open is a hang. A closed one would be a failure that a client
    // notices at once.
    EXPECT_FALSE(r.closed);
    EXPECT_EQ(svc.get("/health")["success"], true);
  }
  {
    // A service whose token holders get no answer while /ping still answers.
    Dirs d;
    ServiceProcess svc(d.data, d.models, {{"SONVEX_DEV_SIDECAR_HANG_HEALTH", "1"}});
    auto s = svc.start();
    ASSERT_TRUE(s.port);
    EXPECT_EQ(raw_request(*s.port, ping(), 3s).bytes.rfind("HTTP/1.1 200", 0), 0u);
    // The request carries the right token, so the silence comes from the switch; a refusal for
    // want of a token would have brought bytes.
    auto r = raw_request(*s.port,
                         "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + svc.token() +
                             "\r\nConnection: close\r\n\r\n",
                         600ms);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_FALSE(r.closed);
    EXPECT_EQ(svc.get("/library/status")["success"], true) << "only /health is affected";
  }
  {
    Dirs d;
    // The value is the number of pings that are answered: with 2, the first two get 200 and the
    // third gets silence. Nothing else may ping this service before, or the count is off.
    ServiceProcess svc(d.data, d.models, {{"SONVEX_DEV_SIDECAR_HANG_PING_AFTER", "2"}});
    auto s = svc.start();
    ASSERT_TRUE(s.port);
    EXPECT_EQ(raw_request(*s.port, ping(), 3s).bytes.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(raw_request(*s.port, ping(), 3s).bytes.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_TRUE(raw_request(*s.port, ping(), 600ms).bytes.empty());
  }
}

TEST(FaultSwitches, IgnoreSigtermNeedsSigkill) {
  Dirs d;
  ServiceProcess svc(d.data, d.models, {{"SONVEX_DEV_SIDECAR_IGNORE_SIGTERM", "1"}});
  ASSERT_TRUE(svc.start().port);
  svc.signal(SIGTERM);
  // Nothing within 700 ms means the process is still running. SIGKILL cannot be caught or ignored,
  // so it has to work afterwards.
  EXPECT_FALSE(svc.wait_exit(700ms));
  svc.signal(SIGKILL);
  auto st = svc.wait_exit(3s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFSIGNALED(*st));
}

TEST(FaultSwitches, OutsideATestRunTheSwitchesChangeNothing) {
  // A user whose environment happens to hold the switches, without the test run's own.
  Dirs d;
  // Each of the dev switches would leave a trace that is looked for below: a worker line on
  // stdout, a ping without an answer, an end by a signal, or a SIGTERM without effect.
  ServiceProcess svc(d.data, d.models,
                     {{"SONVEX_UNDER_TEST", ""},
                      {"SONVEX_DEV_SIDECAR_IGNORE_SIGTERM", "1"},
                      {"SONVEX_DEV_SIDECAR_SPAWN_WORKER", "1"},
                      {"SONVEX_DEV_SIDECAR_HANG_PING", "1"},
                      {"SONVEX_DEV_SIDECAR_FATAL_DUMP", "after_port"},
                      {"SONVEX_SIDECAR_WORKER_ROLE", "1"}});
  auto s = svc.start();
  ASSERT_TRUE(s.port) << svc.stderr_text();
  for (const auto& l : s.stdout_lines) EXPECT_NE(l.rfind("SIDECAR_WORKER_PID=", 0), 0u) << l;
  EXPECT_FALSE(raw_request(*s.port, ping(), 2s).bytes.empty());
  svc.signal(SIGTERM);
  auto st = svc.wait_exit(5s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st)) << "status " << *st;
}

TEST(FaultSwitches, WorkerProcessInheritsTheEnvironment) {
  Dirs d;
  ServiceProcess svc(d.data, d.models,
                     {{"SONVEX_DEV_SIDECAR_SPAWN_WORKER", "1"}, {"SONVEX_SIDECAR_INSTANCE", "tag-worker-test"}});
  auto s = svc.start();
  ASSERT_TRUE(s.port);
  // Stays 0 when no line names a worker, which the ASSERT_GT catches before the number reaches
  // kill, where 0 would mean the test's whole process group. The 19 is the length of
  // SIDECAR_WORKER_PID=.
  int worker = 0;
  for (const auto& l : s.stdout_lines)
    if (l.rfind("SIDECAR_WORKER_PID=", 0) == 0) worker = std::atoi(l.c_str() + 19);
  ASSERT_GT(worker, 0);
  std::string environ;
  // Between fork and exec a process still shows its parent's environment, so the file is read
  // again until the worker's own variable appears, for up to 100 * 20 ms = 2 s.
  for (int i = 0; i < 100; ++i) {
    environ = read_all("/proc/" + std::to_string(worker) + "/environ");
    if (environ.find("SONVEX_SIDECAR_WORKER_ROLE=1") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  // Entries in environ end with a zero byte. Looking for it too makes sure the value ends there
  // and is not the beginning of a longer one.
  EXPECT_NE(environ.find(std::string("SONVEX_SIDECAR_INSTANCE=tag-worker-test") + '\0'), std::string::npos);
  EXPECT_TRUE(process_alive(worker));
  // The worker is its own process: stopping the service leaves it for the
  // host's instance-tag sweep, which is exactly what that sweep is tested with.
  svc.signal(SIGTERM);
  ASSERT_TRUE(svc.wait_exit(5s));
  EXPECT_TRUE(process_alive(worker));
  ::kill(worker, SIGTERM);
  // The worker is a child of the service and not of this test, so waitpid cannot wait for it and
  // its state is polled instead.
  for (int i = 0; i < 100 && process_alive(worker); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_alive(worker));
}

TEST(HostLifeline, TheServiceAndItsWorkerEndWhenTheHostsEndCloses) {
  Dirs d;
  int lifeline[2];
  // O_CLOEXEC keeps the write end out of the service. If the service held a copy, the pipe would
  // never reach its end when the host's copy closes.
  ASSERT_EQ(::pipe2(lifeline, O_CLOEXEC), 0);
  ServiceProcess svc(d.data, d.models,
                     {{"SONVEX_DEV_SIDECAR_SPAWN_WORKER", "1"}, {"SONVEX_HOST_LIFELINE_FD", "3"}});
  // The service gets the read end as descriptor 3, the number named in SONVEX_HOST_LIFELINE_FD.
  svc.inherit_fd(lifeline[0], 3);
  auto s = svc.start();
  ::close(lifeline[0]);
  ASSERT_TRUE(s.port);
  int worker = 0;
  for (const auto& l : s.stdout_lines)
    if (l.rfind("SIDECAR_WORKER_PID=", 0) == 0) worker = std::atoi(l.c_str() + 19);
  ASSERT_GT(worker, 0);
  // Data on the pipe is not the end; the service keeps serving.
  ASSERT_EQ(::write(lifeline[1], "x", 1), 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(svc.running());
  // The host's end goes away (as it does when the kernel closes a dead host's descriptors).
  ::close(lifeline[1]);
  auto st = svc.wait_exit(2s);
  ASSERT_TRUE(st) << "the service outlived its host";
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
  // Signal 15 is SIGTERM: the end of the pipe leads to the same orderly stop as that signal, hence
  // exit status 0 as well.
  EXPECT_NE(svc.stderr_text().find("stopping (signal 15)"), std::string::npos) << svc.stderr_text();
  // No signal is sent to the worker here, unlike in the test before: it has to end by itself.
  for (int i = 0; i < 100 && process_alive(worker); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_alive(worker)) << "the worker outlived the host";
}

TEST(FaultSwitches, SlowQueryAnswersAfterALaterSearch) {
  Dirs d;
  // The switch holds a whole query text. "slow one two" begins with it and must still not be
  // slowed.
  ServiceProcess svc(d.data, d.models,
                     {{"SONVEX_DEV_SIDECAR_SLOW_QUERY", "slow one"}, {"SONVEX_DEV_SIDECAR_SLOW_QUERY_MS", "1500"}});
  ASSERT_TRUE(svc.start().port);
  // Both search threads append to finished, so the lock is needed, and the order of the entries is
  // the order of the answers.
  std::mutex m;
  std::vector<std::string> finished;
  auto search = [&](const std::string& text) {
    auto r = svc.post("/search/text", {{"query", text}, {"mode", "metadata"}});
    std::lock_guard lock(m);
    finished.push_back(text + (r["success"] == true ? "" : " failed"));
  };
  std::thread slow(search, "slow one");
  // The slow request is on its way before the fast one starts.
  std::this_thread::sleep_for(200ms);
  std::thread fast(search, "slow one two");
  fast.join();
  slow.join();
  // The slow search starts about 200 ms earlier but is held for 1500 ms, so the later one has over
  // a second to finish first.
  EXPECT_EQ(finished, (std::vector<std::string>{"slow one two", "slow one"}));
}

TEST(FaultSwitches, IndexBatchPauseLetsProgressBeSeenBetweenBatches) {
  Dirs d;
  fs::copy_file(fs::path(models_source_dir()) / "sonvex-descriptor-v1.json", d.models / "sonvex-descriptor-v1.json");
  const fs::path lib = d.dir.path / "Library";
  const int files = 70;  // one full batch of 64 and a short one
  for (int i = 0; i < files; ++i)
    write_wav(lib / ("tone_" + std::to_string(i) + ".wav"), {8000, 1, 16}, {sine(200 + i, 0.05, 8000)});
  // The pause of 60 s is far longer than the 200 * 50 ms = 10 s of polling below, so progress
  // stands still at 64 of 70 while the test looks for it.
  ServiceProcess svc(d.data, d.models, {{"SONVEX_DEV_SIDECAR_INDEX_BATCH_PAUSE_MS", "60000"}});
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {lib.string()}}})["success"], true);
  // The first batch is in and the pause holds the second back.
  nlohmann::json progress;
  for (int i = 0; i < 200; ++i) {
    auto st = svc.get("/library/status")["data"];
    // Progress is tested for being an object first, since it may be something else while no batch
    // has been reported.
    if (st["is_ingesting"] == true && st["progress"].is_object() && st["progress"]["current"] == 64) {
      progress = st["progress"];
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(progress.is_object()) << svc.get("/library/status").dump();
  EXPECT_EQ(progress["total"], files);
  EXPECT_EQ(progress["files_indexed"], 64);
  // A stop cuts the pause short; what was committed stays.
  svc.post("/library/stop", nlohmann::json::object());
  // The limit of 10 s is well below the pause of 60 s, so indexing can only have ended in time if
  // the stop cut the pause short.
  auto st = svc.wait_indexed(0, 10s);
  EXPECT_EQ(st["is_ingesting"], false) << st.dump();
  EXPECT_EQ(st["file_count"], 64) << st.dump();
}
