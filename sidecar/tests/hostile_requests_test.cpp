// Hostile requests: slow and oversized ones, NUL bytes, long lists, library roots
// in system folders, links out of a library, favourites of files that are not
// indexed, and who may read the data directory.
#include "connection_flood.h"
#include "library_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using namespace sidecar_test;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using connection_flood::connect_local;

// True once the server has closed `fd` (end of stream or reset), waiting at most `wait`.
bool closed_by_server(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, int(wait.count())) > 0 && connection_flood::closed_by_peer(fd);
}

std::string oneline(const json& j) { return j.dump(); }

}  // namespace

TEST(HostileRequests, SlowClientsDoNotStarvePing) {
  TempDir dir;
  fs::create_directories(dir.path / "models");
  ServiceProcess svc(dir.path / "data", dir.path / "models");
  ASSERT_TRUE(svc.start().port);

  // 40 clients that trickle a request head one byte at a time and never finish it.
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    int fd = connect_local(svc.port());
    ASSERT_GE(fd, 0);
    const std::string start = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  const auto until = Clock::now() + 15s;
  std::vector<double> ping_ms;
  while (Clock::now() < until) {
    for (int fd : slow) ::send(fd, "a", 1, MSG_NOSIGNAL);
    const auto t0 = Clock::now();
    auto r = raw_request(svc.port(), "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2s);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ASSERT_EQ(r.bytes.rfind("HTTP/1.1 200", 0), 0u) << r.bytes;
    ping_ms.push_back(ms);
    std::this_thread::sleep_for(250ms);
  }
  // Starvation would hold a ping until the trickling clients are cut off (5 s); every ping was
  // answered inside its 2 s budget above. How fast is a measurement, not a pass mark.
  const double worst = *std::max_element(ping_ms.begin(), ping_ms.end());
  std::printf("[ measure ] slowest of %zu pings beside 40 trickling clients: %.1f ms\n", ping_ms.size(), worst);
  // The head's deadline (5 s) has passed: the trickling clients were cut off.
  int cut = 0;
  for (int fd : slow) {
    cut += closed_by_server(fd, 2s) ? 1 : 0;
    ::close(fd);
  }
  EXPECT_EQ(cut, 40);
}

namespace {

// How long the host's liveness probe waits for "/ping" (connect, write and read): a ping
// that takes longer counts as a failed probe, and three in a row get the service killed.
constexpr auto kHostPatience = 5s;

struct Answer {
  bool ok = false;
  double ms = 0;
};

// One request on a connection of its own, answered "200" within the host's patience.
Answer answered(uint16_t port, const std::string& request) {
  const auto t0 = Clock::now();
  auto r = raw_request(port, request, kHostPatience);
  Answer a;
  a.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  a.ok = r.bytes.rfind("HTTP/1.1 200", 0) == 0 && a.ms <= std::chrono::duration<double, std::milli>(kHostPatience).count();
  return a;
}

}  // namespace

TEST(HostileRequests, FloodsLeaveRoomForPingAndForThePage) {
  TempDir dir;
  fs::create_directories(dir.path / "models");
  fs::copy_file(fs::path(models_source_dir()) / "sonvex-descriptor-v1.json", dir.path / "models/sonvex-descriptor-v1.json");
  ServiceProcess svc(dir.path / "data", dir.path / "models");
  ASSERT_TRUE(svc.start().port);
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string page = "GET /library/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + svc.token() +
                           "\r\nConnection: close\r\n\r\n";
  double worst_ping = 0, worst_page = 0;

  // Another user: 200 connections trickling their heads a byte every 2 s (connecting
  // again when cut), and clients without the token asking as fast as they are answered.
  {
    connection_flood::Plan plan;
    plan.port = svc.port();
    plan.tricklers = 200;
    plan.hammers = 4;
    connection_flood::Flood flood(plan);
    for (const auto until = Clock::now() + 12s; Clock::now() < until;) {
      auto p = answered(svc.port(), ping);
      ASSERT_TRUE(p.ok) << "/ping starved beside the flood (" << p.ms << " ms)";
      auto q = answered(svc.port(), page);
      ASSERT_TRUE(q.ok) << "the page's request starved beside the flood (" << q.ms << " ms)";
      worst_ping = std::max(worst_ping, p.ms);
      worst_page = std::max(worst_page, q.ms);
      std::this_thread::sleep_for(250ms);
    }
    flood.stop();
    // The heads' deadline (5 s) cut the tricklers, who came back; the tokenless were answered too.
    EXPECT_GE(flood.cut(), 200);
    EXPECT_GT(flood.answered(), 0);
    std::printf("[ measure ] beside 200 trickling heads (%d cut) and 4 tokenless clients (%ld answers): "
                "slowest /ping %.1f ms, slowest page request %.1f ms\n",
                flood.cut(), flood.answered(), worst_ping, worst_page);
  }

  // The page itself holding every thread of its lane with bodies sent a byte at a time.
  {
    connection_flood::Plan plan;
    plan.port = svc.port();
    plan.tricklers = plan.hammers = 0;
    plan.slow_bodies = 80;
    plan.token = svc.token();
    connection_flood::Flood flood(plan);
    worst_ping = 0;
    for (const auto until = Clock::now() + 5s; Clock::now() < until;) {
      auto p = answered(svc.port(), ping);
      ASSERT_TRUE(p.ok) << "/ping starved beside 80 slow uploads (" << p.ms << " ms)";
      worst_ping = std::max(worst_ping, p.ms);
      std::this_thread::sleep_for(250ms);
    }
    std::printf("[ measure ] beside 80 slow uploads holding the page's lane: slowest /ping %.1f ms\n", worst_ping);
  }
}

namespace {

// The nice value of each running thread of `pid`, by thread id.
std::map<int, int> thread_nice_values(int pid) {
  std::map<int, int> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = read_all(t.path() / "stat");  // "" for a thread that has ended
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    // After the name: state is field 3, nice field 19. A thread that has just ended (a zombie
    // or dead) is listed for a moment still.
    for (int i = 3; i <= 19 && fields >> f; ++i) {
      if (i == 3 && (f == "Z" || f == "X")) break;
      if (i == 19) out[std::stoi(t.path().filename().string())] = std::stoi(f);
    }
  }
  return out;
}

bool any_lowered(const std::map<int, int>& nice) {
  return std::any_of(nice.begin(), nice.end(), [](const auto& t) { return t.second == 10; });
}

}  // namespace

TEST(HostileRequests, IdleConnectionsPastTheCapGiveWayToNewOnes) {
  TempDir dir;
  fs::create_directories(dir.path / "models");
  ServiceProcess svc(dir.path / "data", dir.path / "models");
  ASSERT_TRUE(svc.start().port);
  // More connections than the service holds (512), none of which says anything.
  std::vector<int> idle;
  for (int i = 0; i < 600; ++i) {
    int fd = connect_local(svc.port());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  auto p = answered(svc.port(), "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(p.ok) << "/ping found no place (" << p.ms << " ms)";
  // The oldest gave way (those past the cap, and one for the ping); the newest are still held.
  int newest_cut = 0, oldest_cut = 0;
  for (size_t i = 200; i < idle.size(); ++i) newest_cut += closed_by_server(idle[i], 0ms) ? 1 : 0;
  for (size_t i = 0; i < 100; ++i) oldest_cut += closed_by_server(idle[i], 100ms) ? 1 : 0;
  EXPECT_EQ(newest_cut, 0);
  EXPECT_GE(oldest_cut, 89);
  for (int fd : idle) ::close(fd);
}

TEST(HostileRequests, IndexingRunsBelowTheThreadsThatAnswer) {
  TempDir dir;
  const fs::path library = dir.path / "Library";
  // Two batches: indexing pauses after the first, so it is seen under way.
  for (int i = 0; i < 64 + 1; ++i)
    write_wav(library / ("tone_" + std::to_string(i) + ".wav"), WavSpec{}, {sine(200 + i, 0.05, 44100)});
  fs::create_directories(dir.path / "models");
  fs::copy_file(fs::path(models_source_dir()) / "sonvex-descriptor-v1.json", dir.path / "models/sonvex-descriptor-v1.json");
  ServiceProcess svc(dir.path / "data", dir.path / "models", {{"SONVEX_DEV_SIDECAR_INDEX_BATCH_PAUSE_MS", "3000"}});
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {library.string()}}})["success"], true);
  std::map<int, int> nice;
  bool background = false;
  for (const auto until = Clock::now() + 20s; !background && Clock::now() < until;) {
    nice = thread_nice_values(svc.pid());
    background = any_lowered(nice);
    if (!background) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(background) << "no thread ran below the others while indexing";
  EXPECT_EQ(nice[svc.pid()], 0) << "the service itself keeps its priority";
  ASSERT_EQ(svc.wait_indexed(65)["file_count"], 65);
  // Once indexing has ended no thread stays lowered: on a busy machine even an idle lowered thread
  // waits long for the processor it needs to end, and so holds up the end of the stopped process.
  for (const auto until = Clock::now() + 5s; any_lowered(nice) && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    nice = thread_nice_values(svc.pid());
  }
  EXPECT_FALSE(any_lowered(nice)) << "a thread stays lowered after indexing ended";
}

namespace {

// Reads whole replies (head and Content-Length body) from `fd` until `n` have come or 5 s pass.
std::vector<std::string> read_replies(int fd, size_t n) {
  std::vector<std::string> out;
  std::string buf;
  const auto until = Clock::now() + 5s;
  while (out.size() < n && Clock::now() < until) {
    const auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto cl = buf.find("Content-Length: ");
      const size_t body = cl != std::string::npos && cl < end ? std::stoul(buf.substr(cl + 16)) : 0;
      if (buf.size() >= end + 4 + body) {
        out.push_back(buf.substr(0, end + 4 + body));
        buf.erase(0, end + 4 + body);
        continue;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    buf.append(chunk, size_t(got));
  }
  return out;
}

}  // namespace

TEST(HostileRequests, KeptAliveConnectionsServeInTurnUntilIdleAndTokenlessOnesServeOnce) {
  TempDir dir;
  fs::create_directories(dir.path / "models");
  ServiceProcess svc(dir.path / "data", dir.path / "models");
  ASSERT_TRUE(svc.start().port);
  const std::string asked = "GET /library/setup HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + svc.token() + "\r\n\r\n";

  // The page's connection: two requests in one write, then a third, each answered in turn.
  int fd = connect_local(svc.port());
  ASSERT_GE(fd, 0);
  ::send(fd, (asked + asked).data(), 2 * asked.size(), MSG_NOSIGNAL);
  auto two = read_replies(fd, 2);
  ASSERT_EQ(two.size(), 2u);
  for (const auto& r : two) EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
  ::send(fd, asked.data(), asked.size(), MSG_NOSIGNAL);
  auto third = read_replies(fd, 1);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].rfind("HTTP/1.1 200", 0), 0u) << third[0];
  // Left idle, it is closed once the next request's deadline has passed.
  EXPECT_TRUE(closed_by_server(fd, 10s));
  ::close(fd);

  // Without the token: one answer, then the connection ends; what was sent behind it is not read.
  const std::string tokenless = "GET /library/setup HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  fd = connect_local(svc.port());
  ASSERT_GE(fd, 0);
  ::send(fd, (tokenless + asked).data(), tokenless.size() + asked.size(), MSG_NOSIGNAL);
  auto refused = read_replies(fd, 2);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].rfind("HTTP/1.1 401", 0), 0u) << refused[0];
  EXPECT_TRUE(closed_by_server(fd, 2s));
  ::close(fd);
}

TEST(HostileRequests, OversizedBodiesLongListsAndNulBytesAreRefused) {
  auto lib = IndexedService::create();
  auto& svc = *lib->service;
  const std::string auth = "Authorization: Bearer " + svc.token() + "\r\n";

  // A 100 MB body is refused from its head alone, before a byte of it is sent.
  auto big = raw_request(svc.port(),
                         "POST /library/setup HTTP/1.1\r\nHost: x\r\n" + auth +
                             "Content-Type: application/json\r\nContent-Length: 104857600\r\n\r\n",
                         5s);
  EXPECT_EQ(big.bytes.rfind("HTTP/1.1 413", 0), 0u) << big.bytes;
  EXPECT_NE(big.bytes.find("request_too_large"), std::string::npos) << big.bytes;
  auto chunked = raw_request(svc.port(),
                             "POST /favorites HTTP/1.1\r\nHost: x\r\n" + auth +
                                 "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
                             5s);
  EXPECT_EQ(chunked.bytes.rfind("HTTP/1.1 411", 0), 0u) << chunked.bytes;

  // A 3-million-entry list fits under the body limit and is refused for its length.
  std::string huge_list = "{\"paths\":[";
  for (int i = 0; i < 3000000; ++i) huge_list += i ? ",0" : "0";
  huge_list += "]}";
  auto c = svc.client();
  auto listed = c.Post("/library/setup", huge_list, "application/json");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 400);
  EXPECT_NE(listed->body.find("3000000 entries, more than 100000"), std::string::npos) << listed->body.substr(0, 300);

  // NUL bytes, in a body and in a query.
  const std::string root = lib->library.string();
  struct Case {
    std::string path;
    json body;
  };
  const Case nul_cases[] = {
      {"/library/setup", {{"paths", {root + std::string(1, '\0') + "/etc"}}}},
      {"/favorites", {{"file_path", root + "/Drums/Kicks/kick_hard_01.wav" + std::string(1, '\0') + "x"}}},
      {"/search/audio-path", {{"path", root + "/FX/door_slam.wav" + std::string(1, '\0')}}},
      {"/library/rescan", {{"paths", {root + std::string(1, '\0')}}}},
  };
  for (const auto& k : nul_cases) {
    int status = 0;
    auto r = svc.post(k.path, k.body, &status);
    EXPECT_EQ(status, 400) << k.path;
    EXPECT_NE(r["error"].get<std::string>().find("NUL byte"), std::string::npos) << oneline(r);
  }
  int status = 0;
  auto q = svc.get("/library/browse?library_root=" + root + "%00x", &status);
  EXPECT_EQ(status, 400) << oneline(q);
  EXPECT_EQ(svc.get("/library/setup")["data"]["paths"], json::array({root})) << "nothing changed";
  EXPECT_TRUE(svc.bare_client().Get("/ping"));
}

TEST(HostileRequests, LibraryRootsMustBeRealFoldersOutsideTheSystemsOwn) {
  auto lib = IndexedService::create();
  auto& svc = *lib->service;
  const std::string root = lib->library.string();
  fs::create_symlink("/", lib->dir.path / "to_root");
  fs::create_symlink("/proc", lib->dir.path / "to_proc");
  std::ofstream(lib->dir.path / "a_file") << "x";
  struct Case {
    std::string path;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"/", 400, "whole file system"},
      {"/proc", 400, "system folder"},
      {"/proc/self", 400, "system folder"},
      {"/sys/kernel", 400, "system folder"},
      {"/dev", 400, "system folder"},
      {"/run", 400, "system folder"},
      {"/tmp/../proc", 400, "system folder"},
      {(lib->dir.path / "to_root").string(), 400, "whole file system"},
      {(lib->dir.path / "to_proc").string(), 400, "system folder"},
      {(lib->dir.path / "a_file").string(), 404, "library_not_found"},
      {(lib->dir.path / "nowhere").string(), 404, "library_not_found"},
  };
  for (const auto& k : cases) {
    int status = 0;
    auto r = svc.post("/library/setup", {{"paths", {root, k.path}}}, &status);
    EXPECT_EQ(status, k.status) << k.path << " " << oneline(r);
    EXPECT_NE(r["error"].get<std::string>().find(k.says), std::string::npos) << k.path << " " << oneline(r);
    auto moved = svc.post("/library/remap", {{"old_root", root}, {"new_root", k.path}}, &status);
    EXPECT_EQ(status, k.status) << "remap to " << k.path << " " << oneline(moved);
  }
  EXPECT_EQ(svc.get("/library/setup")["data"]["paths"], json::array({root}));
}

TEST(HostileRequests, LinksOutOfTheLibraryAreNeitherIndexedNorServed) {
  TempDir dir;
  const fs::path library = dir.path / "Library", outside = dir.path / "Outside";
  fs::create_directories(library / "Sub");
  fs::create_directories(outside);
  write_wav(library / "real.wav", {44100, 1, 16}, {sine(440, 0.3, 44100)});
  write_wav(outside / "secret.wav", {44100, 1, 16}, {sine(880, 0.3, 44100)});
  fs::create_symlink(outside / "secret.wav", library / "Sub" / "escape.wav");
  fs::create_symlink(library / "real.wav", library / "Sub" / "inside.wav");
  fs::create_directory_symlink(outside, library / "OutsideFolder");
  fs::create_directories(dir.path / "models");
  fs::copy_file(fs::path(models_source_dir()) / "sonvex-descriptor-v1.json", dir.path / "models/sonvex-descriptor-v1.json");
  ServiceProcess svc(dir.path / "data", dir.path / "models");
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {library.string()}}})["success"], true);
  auto st = svc.wait_indexed(2);

  std::set<std::string> rels;
  int64_t inside_id = 0;
  const json files = svc.get("/library/browse?limit=100")["data"]["files"];
  for (const auto& f : files) {
    rels.insert(f["relative_path"].get<std::string>());
    if (f["relative_path"] == "Sub/inside.wav") inside_id = f["id"];
  }
  EXPECT_EQ(rels, (std::set<std::string>{"real.wav", "Sub/inside.wav"}));
  bool logged = false;
  for (const auto& l : st["log"]) logged |= l.get<std::string>().find("SKIP Sub/escape.wav: links to a place outside") == 0 ||
                                            l.get<std::string>().find("  SKIP Sub/escape.wav: links to a place outside") == 0;
  EXPECT_TRUE(logged) << st["log"].dump();
  EXPECT_EQ(svc.get("/library/folders")["data"]["libraries"][0]["folders"], json::array({"Sub/"}));

  // Starring or searching by the escaping link is refused as well.
  int status = 0;
  svc.post("/search/audio-path", {{"path", (library / "Sub/escape.wav").string()}}, &status);
  EXPECT_EQ(status, 404);

  // A link swapped after indexing to point outside is not served.
  ASSERT_NE(inside_id, 0);
  fs::remove(library / "Sub" / "inside.wav");
  fs::create_symlink(outside / "secret.wav", library / "Sub" / "inside.wav");
  auto r = svc.client().Get("/file/" + std::to_string(inside_id) + "/stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->get_header_value("x-sonvex-error"), "file_unavailable");
  EXPECT_TRUE(r->body.find("RIFF") == std::string::npos);
}

TEST(HostileRequests, FavouritesAndCollectionsTakeOnlyIndexedFiles) {
  auto lib = IndexedService::create();
  auto& svc = *lib->service;
  const std::string root = lib->library.string();
  std::ofstream(lib->library / "notes.txt") << "not audio";
  const std::string indexed = root + "/Drums/Kicks/kick_hard_01.wav";
  struct Case {
    std::string path;
    json body;
    int status;
  };
  const Case refused[] = {
      {"/favorites", {{"file_path", root + "/notes.txt"}}, 404},
      {"/favorites", {{"file_path", "/etc/passwd"}}, 404},
      {"/favorites", {{"file_path", root + "/Drums/../../../etc/passwd"}}, 404},
      {"/favorites", {{"file_id", 999999}}, 404},
      {"/favorites/folder", {{"library_root", "/etc"}, {"folder_path", ""}}, 404},
      {"/favorites/exclusion", {{"library_root", "/etc"}, {"relative_path", "passwd"}}, 404},
      {"/collections/items", {{"collection_id", 0}, {"files", {"/etc/passwd"}}, {"folders", json::array()}}, 404},
      {"/collections/items",
       {{"collection_id", 0}, {"files", json::array()}, {"folders", {{{"library_root", "/etc"}, {"folder_path", ""}}}}},
       404},
  };
  auto made = svc.post("/collections", {{"name", "Mine"}, {"parent_id", nullptr}});
  ASSERT_EQ(made["success"], true) << made.dump();
  const int64_t collection = made["data"]["collection"]["id"];
  for (auto k : refused) {
    if (k.body.contains("collection_id")) k.body["collection_id"] = collection;
    int status = 0;
    auto r = svc.post(k.path, k.body, &status);
    EXPECT_EQ(status, k.status) << k.path << " " << k.body.dump() << " " << oneline(r);
  }
  auto fav = svc.get("/favorites")["data"];
  EXPECT_EQ(fav["paths"], json::array());
  EXPECT_EQ(fav["folders"], json::array());
  EXPECT_EQ(fav["exclusions"], json::array());
  EXPECT_EQ(fav["collections"][0]["files"], json::array());
  EXPECT_EQ(fav["collections"][0]["folders"], json::array());

  // Indexed files by path or by id are fine; unstarring takes any path.
  EXPECT_EQ(svc.post("/favorites", {{"file_path", indexed}})["success"], true);
  const int64_t id = lib->file_by_name("FX/door_slam.wav")["id"];
  EXPECT_EQ(svc.post("/favorites", {{"file_id", id}})["success"], true);
  EXPECT_EQ(svc.get("/favorites")["data"]["paths"], json::array({root + "/Drums/Kicks/kick_hard_01.wav", root + "/FX/door_slam.wav"}));
  EXPECT_EQ(svc.del("/favorites", {{"file_path", "/etc/passwd"}})["success"], true);
}

TEST(HostileRequests, TheDataDirectoryIsPrivate) {
  TempDir dir;
  const fs::path data = dir.path / "data";
  fs::create_directories(data / "tmp");
  // Left by an older run with the usual umask.
  fs::permissions(data, fs::perms(0755));
  std::ofstream(data / "config.json") << "{}";
  fs::permissions(data / "config.json", fs::perms(0644));
  fs::permissions(data / "tmp", fs::perms(0755));
  fs::create_directories(dir.path / "models");
  fs::copy_file(fs::path(models_source_dir()) / "sonvex-descriptor-v1.json", dir.path / "models/sonvex-descriptor-v1.json");
  const fs::path library = dir.path / "Library";
  write_wav(library / "a.wav", {44100, 1, 16}, {sine(440, 0.3, 44100)});
  ServiceProcess svc(data, dir.path / "models");
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {library.string()}}})["success"], true);
  svc.wait_indexed(1);
  svc.put("/settings/device", {{"resource_usage", 0.5}});

  int checked = 0;
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(data), 0700u);
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    const auto m = mode_of(e.path());
    if (e.is_directory()) EXPECT_EQ(m, 0700u) << e.path();
    else EXPECT_EQ(m, 0600u) << e.path();
    ++checked;
  }
  EXPECT_GE(checked, 3) << "the index, its journal and the configuration at least";
  EXPECT_TRUE(fs::exists(data / "sonvex-index.sqlite3"));
}
