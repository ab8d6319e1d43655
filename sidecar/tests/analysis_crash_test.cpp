// A file whose reading kills the service: after the restart it is read alone,
// and when it kills the service again it is skipped as unreadable with its
// reason, for as long as it stays as it is, while the rest of its batch is
// indexed. The journal that names it, and the guard that reads it, on their own.
#include "analysis_guard.h"
#include "library_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>

using namespace sidecar;
using namespace sidecar_test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string log_text(const json& status) {
  std::string log;
  for (const auto& l : status["log"]) log += l.get<std::string>() + "\n";
  return log;
}

}  // namespace

TEST(AnalysisCrash, AFileThatKillsTheServiceIsSkippedWithItsReasonAndTheRestIndexed) {
  LibraryDirs d;
  const fs::path lib = d.dir.path / "Library";
  const int good = 12;
  for (int i = 0; i < good; ++i)
    write_wav(lib / ("tone_" + std::to_string(i) + ".wav"), {}, {sine(200.0 + 40 * i, 0.2, 44100)});
  const fs::path boom = lib / "boom.wav";
  write_wav(boom, {}, {noise(0.2, 44100, 3)});
  const std::map<std::string, std::string> crash = {{"SONVEX_DEV_SIDECAR_CRASH_ON_FILE", "boom.wav"}};

  // The first death: every file then in hand is a suspect. The second: the
  // suspects are read alone, so it names its file.
  for (int death = 1; death <= 2; ++death) {
    ServiceProcess svc(d.data, d.models, crash);
    auto started = svc.start();
    if (death == 1) {
      ASSERT_TRUE(started.port);
      svc.post("/library/setup", {{"paths", {lib.string()}}});  // may be cut off by the crash
    }
    auto st = svc.wait_exit(30s);
    ASSERT_TRUE(st) << "death " << death;
    ASSERT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGABRT) << "death " << death;
    EXPECT_NE(svc.stderr_text().find("simulated crash while reading " + boom.string()), std::string::npos);
  }

  // Not read again, though the switch still stands: skipped with its reason, the others indexed.
  for (int run = 1; run <= 2; ++run) {
    ServiceProcess svc(d.data, d.models, crash);
    ASSERT_TRUE(svc.start().port) << "run " << run;
    auto st = svc.wait_indexed(good);
    EXPECT_EQ(st["file_count"], good) << "run " << run << ": " << st.dump();
    EXPECT_EQ(st["unreadable"]["count"], 1) << "run " << run;
    ASSERT_EQ(st["unreadable"]["files"].size(), 1u) << st["unreadable"].dump();
    EXPECT_EQ(st["unreadable"]["files"][0]["path"], boom.string());
    EXPECT_EQ(st["unreadable"]["files"][0]["reason"], kCulpritReason);
    EXPECT_NE(log_text(st).find(std::string("SKIP boom.wav: ") + kCulpritReason), std::string::npos) << log_text(st);
    EXPECT_TRUE(svc.running()) << "run " << run;
    svc.signal(SIGTERM);
    ASSERT_TRUE(svc.wait_exit(10s));
  }

  // Changed, it is read again.
  write_wav(boom, {}, {noise(0.3, 44100, 4)});
  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port);
  auto st = svc.wait_indexed(good + 1);
  EXPECT_EQ(st["file_count"], good + 1) << st.dump();
  EXPECT_EQ(st["unreadable"]["count"], 0) << st["unreadable"].dump();
}

TEST(AnalysisJournal, FindsTheFilesBegunAndNeverEnded) {
  auto line = journal_line;
  using M = JournalMark;
  const std::string odd = "odd\nname with spaces";
  struct Case {
    std::string name, journal;
    std::vector<std::string> alone, shared;
  };
  const Case cases[] = {
      {"empty", "", {}, {}},
      {"all ended", line(M::Begin, "/a") + line(M::Begin, "/b") + line(M::End, "/b") + line(M::End, "/a"), {}, {}},
      {"two in hand", line(M::Begin, "/a") + line(M::Begin, "/b") + line(M::Begin, "/c") + line(M::End, "/b"), {},
       {"/a", "/c"}},
      {"alone", line(M::BeginAlone, "/s1") + line(M::End, "/s1") + line(M::BeginAlone, "/s2"), {"/s2"}, {}},
      {"any bytes", line(M::Begin, odd), {}, {odd}},
      {"a cut last line", line(M::Begin, "/a") + "B 9 /b", {}, {"/a"}},
      {"a cut length", line(M::Begin, "/a") + "E 2", {}, {"/a"}},
      {"a length past the end", line(M::Begin, "/a") + "E 99999999999 /a\n", {}, {"/a"}},
      {"damage stops the reading", "junk\n" + line(M::Begin, "/a"), {}, {}},
  };
  for (const auto& c : cases) {
    auto in_hand = files_in_hand(c.journal);
    EXPECT_EQ(in_hand.alone, c.alone) << c.name;
    EXPECT_EQ(in_hand.shared, c.shared) << c.name;
  }
}

TEST(AnalysisJournal, CulpritsKeepTheirBytes) {
  const std::vector<Culprit> culprits = {{"/lib/caf\xe9.wav", 1234, 5678}, {"/lib/plain.flac", 1, 2}};
  auto back = decode_culprits(encode_culprits(culprits));
  ASSERT_EQ(back.size(), culprits.size());
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].path, culprits[i].path);
    EXPECT_EQ(back[i].size, culprits[i].size);
    EXPECT_EQ(back[i].mtime_ns, culprits[i].mtime_ns);
  }
  EXPECT_TRUE(decode_culprits("[{\"path\": 3}").empty());
  EXPECT_TRUE(decode_culprits("").empty());
}

TEST(AnalysisGuard, BlamesWhatWasInHandUnlessTheHostStoppedTheRunInOrder) {
  for (const bool clean : {false, true}) {
    TempDir dir;
    const fs::path alone = dir.path / "alone.wav", shared = dir.path / "shared.wav";
    write_bytes(alone, "RIFF");
    write_bytes(shared, "RIFF");
    write_bytes(dir.path / kAnalysisJournalName,
                journal_line(JournalMark::BeginAlone, alone.string()) + journal_line(JournalMark::Begin, shared.string()));
    auto store = IndexStore::open((dir.path / "index.sqlite3").string());
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE((*store)->set_state("previous_exit_clean", clean ? "1" : "0"));
    struct stat now {};
    ASSERT_EQ(::stat(alone.c_str(), &now), 0);
    const int64_t mtime = int64_t(now.st_mtim.tv_sec) * 1000000000 + now.st_mtim.tv_nsec;
    {
      AnalysisGuard guard(dir.path.string(), **store);
      EXPECT_EQ(guard.refusal(alone.string(), now.st_size, mtime).has_value(), !clean) << "clean " << clean;
      EXPECT_EQ(guard.take_suspect(shared.string()), !clean) << "clean " << clean;
      EXPECT_FALSE(guard.take_suspect(shared.string())) << "a suspect is answered once";
      guard.clear();
    }
    if (clean) continue;
    // Kept across runs (the journal now empty) until the file changes.
    AnalysisGuard later(dir.path.string(), **store);
    EXPECT_TRUE(later.refusal(alone.string(), now.st_size, mtime));
    EXPECT_FALSE(later.refusal(alone.string(), now.st_size + 1, mtime));
    EXPECT_FALSE(later.refusal(alone.string(), now.st_size, mtime)) << "forgiven once changed";
  }
}
