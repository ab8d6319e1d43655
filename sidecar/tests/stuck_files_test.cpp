// Library files that would hold a reader for good: a file swapped for a named
// pipe (or a folder, or a link to a device) after the scan listed it, and a
// read that never ends (a mount that stopped answering). Neither may hold the
// service's threads, the token holders' answers or its stop. Nor may a stderr
// that nobody reads any more hold the stop.
#include "connection_flood.h"
#include "library_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <thread>

using namespace sidecar_test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The host sends SIGKILL this long after SIGTERM: the service must be gone by then.
constexpr auto kHostStopGrace = 500ms;
// More requests than the token holders' lane has threads.
constexpr int kFloodRequests = 70;

// Requests sent and left waiting for their answers on connections of their own.
class WaitingRequests {
 public:
  WaitingRequests(uint16_t port, const std::vector<std::string>& heads) {
    for (const auto& head : heads) {
      int fd = connection_flood::connect_local(port);
      if (fd < 0) continue;
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
  }
  ~WaitingRequests() {
    for (int fd : fds_) ::close(fd);
  }
  size_t sent() const { return fds_.size(); }

  // How many have had an answer (each connection closes after its reply) within `limit` in all.
  size_t answered(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    size_t n = 0;
    for (int fd : fds_) {
      std::string got;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
        char buf[4096];
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, size_t(r));
      }
      if (got.starts_with("HTTP/1.1 ")) ++n;
    }
    return n;
  }

 private:
  std::vector<int> fds_;
};

std::string token_get(const std::string& path, const std::string& token) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nConnection: close\r\n\r\n";
}

// The status as a token holder asks for it, with the time it took; no reply within `limit` fails.
struct Timed {
  bool answered = false;
  std::chrono::milliseconds took{};
};
Timed timed_status(const ServiceProcess& svc, std::chrono::seconds limit) {
  auto c = svc.client();
  c.set_connection_timeout(limit);
  c.set_read_timeout(limit);
  const auto start = std::chrono::steady_clock::now();
  auto r = c.Get("/library/status");
  return {r && r->status == 200,
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

// Whether the host counts the process as gone. It reads /proc/PID/stat as this does, and a process
// whose main thread has ended (a zombie) is gone to it: every other thread is ending too, though on
// a busy machine the last of them may wait a while longer for the processor that ends it.
bool gone_for_the_host(int pid) {
  const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");  // "" once reaped
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// SIGTERM, then whether the service was gone in the host's grace as the host judges it: it looks
// every few ms, and SIGKILLs what it still finds at its first look past the grace. On a busy machine
// that look may come late, for the host as for this test; the grace is the service's until then.
// Then how long the stop took (waited for a while past the grace, so a late stop says how late),
// and its exit status.
struct Stopped {
  bool in_grace = false;
  std::optional<int> status;
  std::chrono::milliseconds took{};
};
Stopped stop_with_sigterm(ServiceProcess& svc) {
  const auto start = std::chrono::steady_clock::now();
  svc.signal(SIGTERM);
  bool gone = false;
  while (!(gone = gone_for_the_host(svc.pid())) && std::chrono::steady_clock::now() - start < kHostStopGrace)
    std::this_thread::sleep_for(5ms);
  const bool in_grace = gone;
  while (!gone && std::chrono::steady_clock::now() - start < 5s) {
    std::this_thread::sleep_for(5ms);
    gone = gone_for_the_host(svc.pid());
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return {in_grace, svc.wait_exit(5s), took};
}

void expect_stopped_in_grace(ServiceProcess& svc) {
  auto stopped = stop_with_sigterm(svc);
  ASSERT_TRUE(stopped.status) << "SIGTERM did not end the service";
  EXPECT_TRUE(stopped.in_grace) << "the service was still there " << kHostStopGrace.count()
                                << " ms after SIGTERM; it was gone after " << stopped.took.count() << " ms";
  EXPECT_TRUE(WIFEXITED(*stopped.status) && WEXITSTATUS(*stopped.status) == 0) << "status " << *stopped.status;
}

// The number of threads the process runs (0 when it cannot be read).
int thread_count(int pid) {
  const std::string status = read_all("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nThreads:");
  return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 9);
}

// The process's threads once the count has held still for a while: threads that served
// the last requests have ended.
int threads_at_rest(int pid) {
  int count = thread_count(pid), still = 0;
  for (auto until = std::chrono::steady_clock::now() + 5s; still < 10 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    const int now = thread_count(pid);
    still = now == count ? still + 1 : 0;
    count = now;
  }
  return count;
}

// Waits up to `limit` for the process to run no more than `threads` threads; answers its last count.
int threads_down_to(int pid, int threads, std::chrono::seconds limit) {
  int count = thread_count(pid);
  for (auto until = std::chrono::steady_clock::now() + limit; count > threads && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    count = thread_count(pid);
  }
  return count;
}

// A request for `path`, answered within 3 s as a file whose source cannot be reached.
void expect_unreachable(const ServiceProcess& svc, const std::string& path) {
  auto c = svc.client();
  c.set_read_timeout(3s);
  auto r = c.Get(path);
  ASSERT_TRUE(r) << path << " got no answer within 3 s";
  EXPECT_EQ(r->status, 503) << path;
  EXPECT_EQ(r->get_header_value("x-sonvex-error"), "file_unavailable") << path;
  EXPECT_EQ(r->get_header_value("x-sonvex-error-reason"), "unreachable") << path;
}

std::vector<std::string> file_requests(int64_t id, const std::string& token) {
  std::vector<std::string> heads;
  for (int i = 0; i < kFloodRequests; ++i)
    heads.push_back(token_get("/file/" + std::to_string(id) + (i % 2 ? "/waveform" : "/stream"), token));
  return heads;
}

}  // namespace

TEST(StuckFiles, AFileSwappedForAPipeHoldsNeitherThreadsNorTheStop) {
  auto lib = IndexedService::create();
  const fs::path swapped = lib->library / "FX/door_slam.wav";
  const int64_t id = lib->file_by_name("FX/door_slam.wav")["id"].get<int64_t>();
  fs::remove(swapped);
  ASSERT_EQ(::mkfifo(swapped.c_str(), 0600), 0);
  const char* const kOther = "Drums/Snares/snare_tight.wav";
  const int64_t other_id = lib->file_by_name(kOther)["id"].get<int64_t>();
  auto& svc = *lib->service;
  const int at_rest = threads_at_rest(svc.pid());
  ASSERT_GT(at_rest, 0);

  WaitingRequests flood(svc.port(), file_requests(id, svc.token()));
  ASSERT_EQ(flood.sent(), size_t(kFloodRequests));
  EXPECT_TRUE(timed_status(svc, 3s).answered) << "a token holder's status got no answer within 3 s";
  // Each kind of request for it is answered at once, as a source that cannot be read.
  for (const char* what : {"/stream", "/waveform"}) expect_unreachable(svc, "/file/" + std::to_string(id) + what);
  // Once every request for it has its answer (those that gave up waiting after the open's
  // time limit too), the work they began holds no thread, which would hold the stop up till
  // its forced exit, and none of the library's places: its other files still stream.
  EXPECT_EQ(flood.answered(30s), size_t(kFloodRequests));
  EXPECT_LE(threads_down_to(svc.pid(), at_rest, 10s), at_rest) << "threads still held by the requests for the pipe";
  auto c = svc.client();
  c.set_read_timeout(3s);
  auto other = c.Get("/file/" + std::to_string(other_id) + "/stream");
  ASSERT_TRUE(other) << kOther << " got no answer within 3 s";
  EXPECT_EQ(other->status, 200) << other->get_header_value("x-sonvex-error-reason");
  EXPECT_TRUE(other->body == read_all(lib->library / kOther)) << kOther << " streamed other bytes";
  expect_stopped_in_grace(svc);
}

TEST(StuckFiles, AReadThatNeverEndsGivesUpAndHoldsNeitherThreadsNorTheStop) {
  // Opening door_slam.wav never returns, as on a mount that stopped answering.
  auto lib = IndexedService::create({{"SONVEX_DEV_SIDECAR_STALL_ON_FILE", "door_slam.wav"}});
  const int64_t id = lib->file_by_name("FX/door_slam.wav")["id"].get<int64_t>();
  auto& svc = *lib->service;

  WaitingRequests flood(svc.port(), file_requests(id, svc.token()));
  ASSERT_EQ(flood.sent(), size_t(kFloodRequests));
  // Past the few reads its library may have under way, a request for it is refused at once.
  expect_unreachable(svc, "/file/" + std::to_string(id) + "/stream");
  EXPECT_TRUE(timed_status(svc, 3s).answered) << "a token holder's status got no answer within 3 s";
  expect_stopped_in_grace(svc);
}

TEST(StuckFiles, AStderrNobodyReadsDoesNotHoldTheStop) {
  // The service's stderr is a pipe whose reader (a busy or hung host) has stopped reading.
  TempDir dir;
  fs::create_directories(dir.path / "models");
  fs::copy_file(fs::path(models_source_dir()) / "sonvex-descriptor-v1.json", dir.path / "models/sonvex-descriptor-v1.json");
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ServiceProcess svc(dir.path / "data", dir.path / "models");
  svc.inherit_fd(err[1], STDERR_FILENO);
  ASSERT_TRUE(svc.start().port);
  // Filled through a description of its own, so the service's stays blocking: its next write waits.
  const int filler = ::open(("/proc/self/fd/" + std::to_string(err[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'x');
  for (const size_t size : {block.size(), size_t(1)}) {  // to the last byte
    while (::write(filler, block.data(), size) > 0 || errno == EINTR) {}
    ASSERT_EQ(errno, EAGAIN);
  }
  ::close(filler);
  ::close(err[1]);
  expect_stopped_in_grace(svc);
  ::close(err[0]);
}

TEST(StuckFiles, IndexingRefusesWhatIsNoLongerARegularFileWithItsReason) {
  LibraryDirs d;
  const fs::path lib = d.dir.path / "Library";
  // Two batches: the service pauses after the first, and the second's files are swapped meanwhile.
  constexpr int kFiles = 64 + 3;
  for (int i = 0; i < kFiles; ++i)
    write_wav(lib / ("tone_" + std::to_string(i) + ".wav"), {}, {sine(200 + 10 * i, 0.05, 44100)});
  ServiceProcess svc(d.data, d.models, {{"SONVEX_DEV_SIDECAR_INDEX_BATCH_PAUSE_MS", "3000"}});
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {lib.string()}}})["success"], true);

  // Progress counts a batch as it is analysed, before its rows are committed: wait for the rows.
  json indexed;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    indexed = svc.get("/library/browse?limit=100");
    if (indexed["success"] == true && indexed["data"]["total"] == 64) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(indexed["data"]["total"], 64) << "the first batch was not seen: " << indexed.dump();
  std::set<std::string> waiting;
  for (int i = 0; i < kFiles; ++i) waiting.insert((lib / ("tone_" + std::to_string(i) + ".wav")).string());
  for (const auto& f : indexed["data"]["files"]) waiting.erase(f["file_path"].get<std::string>());
  ASSERT_EQ(waiting.size(), 3u) << indexed.dump();

  // A named pipe, a folder and a link to a device, each where a listed sound file was.
  auto it = waiting.begin();
  const std::string pipe = *it++, folder = *it++, device = *it;
  fs::remove(pipe);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::remove(folder);
  fs::create_directory(folder);
  fs::remove(device);
  fs::create_symlink("/dev/zero", device);

  auto done = svc.wait_indexed(64, 10s);
  ASSERT_EQ(done["is_ingesting"], false) << "indexing did not end";
  std::map<std::string, std::string> listed;
  for (const auto& f : done["unreadable"]["files"]) listed[f["path"].get<std::string>()] = f["reason"].get<std::string>();
  const std::map<std::string, std::string> expected = {{pipe, "not a regular file (a named pipe)"},
                                                       {folder, "not a regular file (a folder)"},
                                                       {device, "not a regular file (a character device)"}};
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(done["unreadable"]["count"], 3);
}

// A file whose reading takes long (held in hand by the test switch) keeps no
// other file of its batch out of the index: they can be found while it is still
// being read, and a stop ends its reading and keeps what was written.
TEST(StuckFiles, AFileStillBeingReadKeepsNoOtherFileOfItsBatchOutOfTheIndex) {
  LibraryDirs d;
  const fs::path lib = d.dir.path / "Library";
  for (int i = 0; i < 5; ++i) write_wav(lib / ("tone_" + std::to_string(i) + ".wav"), {}, {sine(200 + 50 * i, 0.2, 44100)});
  write_wav(lib / "held.wav", {}, {sine(900, 0.2, 44100)});
  ServiceProcess svc(d.data, d.models, {{"SONVEX_DEV_SIDECAR_HOLD_ON_FILE", "held.wav"}});
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {lib.string()}}})["success"], true);

  json found, status;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    found = svc.post("/search/text", {{"query", "tone"}, {"mode", "metadata"}});
    if (found["success"] == true && found["data"].size() == 5) break;
    std::this_thread::sleep_for(20ms);
  }
  status = svc.get("/library/status")["data"];
  EXPECT_EQ(found["data"].size(), 5u) << "the files read beside the held one were not found: " << found.dump();
  // The held file is still in hand: indexing has not ended.
  EXPECT_EQ(status["is_ingesting"], true) << status.dump();
  EXPECT_EQ(status["file_count"], 5) << status.dump();

  ASSERT_EQ(svc.post("/library/stop", json::object())["success"], true);
  const json done = svc.wait_indexed(0, 10s);
  EXPECT_EQ(done["is_ingesting"], false) << "a stop did not end the held reading: " << done.dump();
  EXPECT_EQ(done["file_count"], 5) << done.dump();
  EXPECT_EQ(done["unreadable"]["count"], 0) << "a file left unread is not unreadable: " << done.dump();
}

// An indexed file swapped afterwards for a named pipe, a folder or a device: a scan, forced to read
// every file again, keeps its entry, names it among the files it could not read with the reason, and
// says so in the log. Once it is a sound file again it is read as one.
TEST(StuckFiles, AnIndexedFileSwappedForWhatIsNoRegularFileIsNamedWithItsReason) {
  LibraryDirs d;
  const fs::path lib = d.dir.path / "Library";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> swap;
    const char* reason;
  };
  const Case cases[] = {
      {"piped.wav", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file (a named pipe)"},
      {"folder.wav", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file (a folder)"},
      {"device.wav", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file (a character device)"},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    write_wav(lib / cases[i].name, {}, {sine(300 + 100 * double(i), 0.1, 44100)});
  write_wav(lib / "plain.wav", {}, {sine(200, 0.1, 44100)});
  const int64_t files = int64_t(std::size(cases)) + 1;
  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {lib.string()}}})["success"], true);
  ASSERT_EQ(svc.wait_indexed(files)["file_count"], files);

  std::map<std::string, std::string> expected;
  for (const auto& c : cases) {
    fs::remove(lib / c.name);
    c.swap(lib / c.name);
    expected[(lib / c.name).string()] = c.reason;
  }
  ASSERT_EQ(svc.post("/library/rescan", {{"force", true}})["success"], true);
  auto st = svc.wait_indexed();
  std::map<std::string, std::string> listed;
  for (const auto& f : st["unreadable"]["files"]) listed[f["path"].get<std::string>()] = f["reason"].get<std::string>();
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(st["unreadable"]["count"], std::size(cases));
  EXPECT_EQ(st["file_count"], files) << "their entries stay";
  for (const auto& c : cases)
    EXPECT_TRUE(log_has(st, std::string("SKIP ") + c.name + ": " + c.reason)) << c.name << " in: " << st["log"].dump();
  EXPECT_FALSE(log_has(st, "Removed")) << st["log"].dump();

  for (size_t i = 0; i < std::size(cases); ++i) {
    fs::remove(lib / cases[i].name);
    write_wav(lib / cases[i].name, {}, {sine(500 + 100 * double(i), 0.1, 44100)});
  }
  ASSERT_EQ(svc.post("/library/rescan", json::object())["success"], true);
  st = svc.wait_indexed();
  EXPECT_EQ(st["unreadable"]["count"], 0) << st["unreadable"].dump();
  EXPECT_EQ(st["file_count"], files);
}
