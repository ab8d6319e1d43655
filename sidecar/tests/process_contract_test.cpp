// The host's side of the contract, checked on the real executable: port line,
// token rule, envelope, /ping and /health on the wire, CORS, SIGTERM,
// config.json and the clean-exit token.
#include "service_harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

using namespace sidecar_test;
using namespace std::chrono_literals;

namespace {

// A temporary directory laid out for one service: models exists and starts empty, while data is
// just a path until the service or the test creates it. dir is declared first because data and
// models are initialised from dir.path, and members are initialised in declaration order. The
// tests declare their Bare before the ServiceProcess, so the process object is destroyed first and
// the directory after it.
struct Bare {
  TempDir dir;
  fs::path data = dir.path / "data", models = dir.path / "models";
  Bare() { fs::create_directories(models); }
  // Copies the descriptor model into models, also while a service is already running on that
  // folder. It can be called once for each Bare: fs::copy_file without options throws when the
  // target exists.
  void install_model() {
    fs::copy_file(fs::path(models_source_dir()) / "sonvex-descriptor-v1.json", models / "sonvex-descriptor-v1.json");
  }
};

std::string ping_request() { return "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"; }

// Takes what follows the first blank line as JSON. A reply cut before its headers end gives null,
// and indexing that with ["data"]["warming"] gives null again, so a comparison fails without a
// throw. A body that is not JSON gives a discarded value. Nothing undoes chunking here, so the
// reply has to carry its body in one piece.
nlohmann::json body_of(const std::string& reply) {
  auto p = reply.find("\r\n\r\n");
  return p == std::string::npos ? nlohmann::json(nullptr) : nlohmann::json::parse(reply.substr(p + 4), nullptr, false);
}

}  // namespace

TEST(ProcessContract, PrintsPortLineAndPingReportsWarmingUntilTheModelArrives) {
  Bare b;
  ServiceProcess svc(b.data, b.models);
  auto s = svc.start();
  // The lines below read *s.port, which needs a value, so the test ends here and shows the
  // service's stderr when there is none.
  ASSERT_TRUE(s.port) << svc.stderr_text();
  auto r = raw_request(*s.port, ping_request(), 5s);
  ASSERT_TRUE(r.closed) << "connection stays open after /ping";
  // rfind from position 0 can match at the very start alone, so this asks whether the reply begins
  // with the status line.
  EXPECT_EQ(r.bytes.rfind("HTTP/1.1 200", 0), 0u) << r.bytes;
  EXPECT_NE(r.bytes.find("Content-Length: "), std::string::npos);
  EXPECT_EQ(r.bytes.find("chunked"), std::string::npos);
  // The limit counts the whole reply, status line and headers included.
  EXPECT_LE(r.bytes.size(), 8192u);
  EXPECT_EQ(body_of(r.bytes)["data"]["warming"], true);
  // A missing model is no loading one: a blend answers from its keywords at once (the
  // page would otherwise wait for it without end), a sound-only search says the model is missing.
  int status = 0;
  auto text = svc.post("/search/text", {{"query", "kick"}, {"mode", "hybrid"}}, &status);
  EXPECT_EQ(status, 200) << text.dump();
  EXPECT_EQ(text["success"], true) << text.dump();
  auto sound = svc.post("/search/text", {{"query", "kick"}, {"mode", "semantic"}}, &status);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(sound["error"], "model_unavailable");
  auto meta = svc.post("/search/text", {{"query", "kick"}, {"mode", "metadata"}});
  EXPECT_EQ(meta["success"], true) << "keyword search works without the model";

  // The model arrives while the service runs, so the change from warming to warm has to come
  // without a restart.
  b.install_model();
  bool warm = false;
  // Up to 200 tries with 20 ms between them: about 4 s of sleep, plus the requests themselves,
  // before the test gives up.
  for (int i = 0; i < 200 && !warm; ++i) {
    warm = body_of(raw_request(*s.port, ping_request(), 2s).bytes)["data"]["warming"] == false;
    if (!warm) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(warm);
  EXPECT_EQ(svc.get("/health")["data"]["model_ready"], true);
}

TEST(ProcessContract, WithoutTheModelABlendAnswersFromItsKeywords) {
  Bare b;
  const fs::path library = b.dir.path / "Library";
  write_wav(library / "kick_hard.wav", WavSpec{}, {sine(60, 0.3, 44100)});
  write_wav(library / "snare_tight.wav", WavSpec{}, {noise(0.3, 44100, 3)});
  ServiceProcess svc(b.data, b.models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {library.string()}}})["success"], true);
  // Both files have to be in the index before the first search, or the counts and ids compared
  // below would depend on how far indexing had come.
  svc.wait_indexed(2);
  // Reduces result rows to their ids in the order given, so two searches can be compared by what
  // they found and how they ranked it, whatever scores the rows carry.
  auto ids = [](const nlohmann::json& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r["id"].get<int64_t>());
    return out;
  };
  auto keywords = svc.post("/search/text", {{"query", "kick"}, {"mode", "metadata"}});
  ASSERT_EQ(keywords["data"].size(), 1u) << keywords.dump();
  // The page's default blend, as it sends it.
  int status = 0;
  auto blend = svc.post("/search/text", {{"query", "kick"}, {"mode", "hybrid"}, {"alpha", 0.6}}, &status);
  ASSERT_EQ(status, 200) << blend.dump();
  EXPECT_EQ(ids(blend["data"]), ids(keywords["data"]));
  EXPECT_EQ(blend["data"][0]["relative_path"], "kick_hard.wav");
  // With no model there is no sound score to blend in, and the row says so with 0.0 instead of
  // leaving the key out.
  EXPECT_EQ(blend["data"][0]["semantic_score"], 0.0);
  auto sound = svc.post("/search/text", {{"query", "kick"}, {"mode", "semantic"}}, &status);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(sound["error"], "model_unavailable");
  // A search by example needs the model too, and says it is missing rather than loading.
  auto by_path = svc.post("/search/audio-path", {{"path", (library / "kick_hard.wav").string()}}, &status);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(by_path["error"], "model_unavailable");
  auto upload = svc.client().Post("/search/audio", httplib::MultipartFormDataItems{
                                                       {"file", read_all(library / "snare_tight.wav"), "x.wav", "audio/wav"}});
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->status, 503);
  EXPECT_EQ(nlohmann::json::parse(upload->body)["error"], "model_unavailable");
}

TEST(ProcessContract, EveryEndpointButPingDemandsTheBearerToken) {
  Bare b;
  ServiceProcess svc(b.data, b.models);
  ASSERT_TRUE(svc.start().port);
  struct Case {
    std::optional<std::string> auth;
    int status;
  };
  // One case for each way to get the header wrong: absent, another token, the scheme in lower
  // case, the token without a scheme, and the right token with one character more, which a
  // comparison by prefix would let through.
  const Case cases[] = {{std::nullopt, 401},
                        {"Bearer wrong", 401},
                        {"bearer " + svc.token(), 401},
                        {svc.token(), 401},
                        {"Bearer " + svc.token() + "x", 401},
                        {"Bearer " + svc.token(), 200}};
  for (const char* path : {"/health", "/library/status", "/favorites", "/settings/device"}) {
    for (const auto& c : cases) {
      // The client brings no token of its own, so the header of the case is the one Authorization
      // the service sees.
      auto cl = svc.bare_client();
      httplib::Headers h;
      if (c.auth) h.emplace("Authorization", *c.auth);
      auto r = cl.Get(path, h);
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, c.status) << path << " " << c.auth.value_or("<none>");
      auto env = nlohmann::json::parse(r->body, nullptr, false);
      ASSERT_TRUE(env.is_object()) << r->body;
      EXPECT_EQ(env["success"], c.status == 200);
      if (c.status == 401) {
        EXPECT_EQ(env["error"], "unauthorized");
      }
    }
  }
  auto r = svc.bare_client().Get("/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(ProcessContract, HealthIsOneIdentityBodyAndClosesTheConnection) {
  Bare b;
  b.install_model();
  ServiceProcess svc(b.data, b.models);
  auto s = svc.start();
  ASSERT_TRUE(s.port);
  // The request leaves out "Connection: close", and HTTP/1.1 keeps a connection open by default,
  // so a close seen here is the service's own doing.
  auto r = raw_request(*s.port,
                       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + svc.token() + "\r\n\r\n",
                       5s);
  EXPECT_TRUE(r.closed) << "the service must close after /health even when the client keeps it alive";
  EXPECT_EQ(r.bytes.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(r.bytes.find("Transfer-Encoding"), std::string::npos);
  auto data = body_of(r.bytes)["data"];
  for (const char* key : {"audio_files_count", "fts5_row_count", "device", "model_ready"})
    EXPECT_TRUE(data.contains(key)) << key;
  EXPECT_EQ(data["audio_files_count"], 0);
  EXPECT_EQ(data["device"], "cpu");
}

TEST(ProcessContract, CorsPreflightNeedsNoTokenAndRepliesExposeTheHeaders) {
  Bare b;
  ServiceProcess svc(b.data, b.models);
  ASSERT_TRUE(svc.start().port);
  auto cl = svc.bare_client();
  // A browser sends its preflight without the Authorization header, so demanding the token here
  // would block the page's real request before it is sent.
  auto pre = cl.Options("/library/status", {{"Origin", "sonvex://localhost"},
                                            {"Access-Control-Request-Method", "GET"},
                                            {"Access-Control-Request-Headers", "authorization"}});
  ASSERT_TRUE(pre);
  EXPECT_LT(pre->status, 300);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "sonvex://localhost");
  // The search is case-sensitive: the header has to list the name in lower case, as the request
  // asked for it.
  EXPECT_NE(pre->get_header_value("Access-Control-Allow-Headers").find("authorization"), std::string::npos);
  auto other = cl.Options("/library/status", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(other);
  // The foreign origin still gets a reply, but without this header a browser keeps that reply from
  // the page.
  EXPECT_FALSE(other->has_header("Access-Control-Allow-Origin"));

  auto authed = svc.client();
  auto r = authed.Get("/library/status", {{"Origin", "sonvex://localhost"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "sonvex://localhost");
  std::string exposed = r->get_header_value("Access-Control-Expose-Headers");
  for (const char* h : {"x-sonvex-error", "x-sonvex-error-reason", "content-range", "etag"})
    EXPECT_NE(exposed.find(h), std::string::npos) << h;
  // A refused token still lets the page read the refusal.
  auto refused = cl.Get("/library/status", {{"Origin", "sonvex://localhost"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->get_header_value("Access-Control-Allow-Origin"), "sonvex://localhost");
}

TEST(ProcessContract, SigtermStopsCleanlyAndKeepsConfigAndIndex) {
  Bare b;
  b.install_model();
  fs::path lib = b.dir.path / "lib";
  write_wav(lib / "tone.wav", {}, {sine(440, 0.2, 44100)});
  {
    // The inner block ends this first service before a second one starts on the same data
    // directory.
    ServiceProcess svc(b.data, b.models, {{"SONVEX_SIDECAR_INSTANCE", "inst-1"}});
    ASSERT_TRUE(svc.start().port);
    ASSERT_EQ(svc.post("/library/setup", {{"paths", {lib.string()}}})["success"], true);
    svc.wait_indexed(1);
    svc.signal(SIGTERM);
    auto st = svc.wait_exit(5s);
    ASSERT_TRUE(st);
    // Tells an exit from a death by signal: a process that does not handle SIGTERM is killed by
    // it, and then WIFEXITED is false.
    EXPECT_TRUE(WIFEXITED(*st));
    EXPECT_EQ(WEXITSTATUS(*st), 0);
  }
  // Read after the process has ended, so this is what really reached the disk.
  auto cfg = nlohmann::json::parse(std::ifstream(b.data / "config.json"));
  EXPECT_EQ(cfg["library_roots"][0]["path"], lib.string());
  // The host leaves the stopped instance's tag; the next start reads it and
  // takes the file away.
  std::ofstream(b.data / ".ingest_clean_exit") << "inst-1";
  ServiceProcess again(b.data, b.models, {{"SONVEX_SIDECAR_INSTANCE", "inst-2"}});
  ASSERT_TRUE(again.start().port);
  // No /library/setup is sent to the second service, so the file it counts comes from the root
  // kept in config.json and the index.
  EXPECT_EQ(again.wait_indexed(1)["file_count"], 1);
  EXPECT_FALSE(fs::exists(b.data / ".ingest_clean_exit"));
  again.signal(SIGTERM);
  ASSERT_TRUE(again.wait_exit(5s));
  EXPECT_NE(again.stderr_text().find("stopped cleanly"), std::string::npos) << again.stderr_text();
}

TEST(ProcessContract, MissingTokenRefusesToStart) {
  Bare b;
  ServiceProcess svc(b.data, b.models, {}, "");
  auto s = svc.start(3s);
  EXPECT_FALSE(s.port);
  auto st = svc.wait_exit(3s);
  ASSERT_TRUE(st);
  EXPECT_NE(WEXITSTATUS(*st), 0);
  // The message has to name the variable, so that whoever starts the service can tell what was not
  // set.
  EXPECT_NE(svc.stderr_text().find("SONVEX_SIDECAR_TOKEN"), std::string::npos);
}

TEST(ProcessContract, UnreadableConfigIsKeptAsideAndTheServiceStarts) {
  Bare b;
  fs::create_directories(b.data);
  // The temporary stream is flushed and closed at the end of this statement, so the service finds
  // the full text when it starts.
  std::ofstream(b.data / "config.json") << "{ half written";
  ServiceProcess svc(b.data, b.models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  EXPECT_EQ(svc.get("/library/setup")["data"]["paths"], nlohmann::json::array());
  std::ifstream kept(b.data / "config.json.unreadable");
  // The extra parentheses around the first iterator keep the compiler from reading this line as a
  // function declaration.
  std::string text((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(text, "{ half written");
  // The user is told, in the status log the page shows.
  const nlohmann::json status = svc.get("/library/status");
  std::string log;
  // The lines are joined so that the checks below do not depend on which line of the log holds the
  // message.
  for (const auto& line : status["data"]["log"]) log += line.get<std::string>() + "\n";
  const std::string told = "Settings set aside: config.json is not valid";
  EXPECT_NE(log.find(told), std::string::npos) << log;
  EXPECT_NE(log.find("kept as " + (b.data / "config.json.unreadable").string()), std::string::npos) << log;
  svc.signal(SIGTERM);
  // The first service has to be gone before config.json is written again and a second one starts
  // on the same data directory.
  ASSERT_TRUE(svc.wait_exit(5s));

  // Another one set aside later never takes the place of the first.
  std::ofstream(b.data / "config.json", std::ios::trunc) << "[ also broken";
  ServiceProcess again(b.data, b.models);
  ASSERT_TRUE(again.start().port) << again.stderr_text();
  EXPECT_EQ(read_all(b.data / "config.json.unreadable"), "{ half written");
  // The names count up: the first file keeps config.json.unreadable, and the second gets the
  // ending .2 beside it.
  EXPECT_EQ(read_all(b.data / "config.json.unreadable.2"), "[ also broken");
}
