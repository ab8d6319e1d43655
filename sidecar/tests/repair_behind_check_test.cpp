// A repair asked for while the start-up check still reads the index waits its turn behind the
// check, instead of being refused as if indexing ran. The check is held (a test switch) once it has
// begun and before it reads the index, so the repair is asked for while it surely runs, however
// small the index and however fast the machine.
#include "check_hold.h"
#include "damaged_index.h"
#include "index_schema.h"
#include "library_fixture.h"
#include "library_service.h"
#include "sqlite_db.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace sidecar_test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// An index of `files` files under `root` whose keyword entries are all missing, written straight
// into the layout the service reads, in one transaction.
void write_index_without_keywords(const fs::path& data, const std::string& root, int files) {
  fs::create_directories(data);
  auto db = sidecar::Db::open((data / kIndexName).string());
  ASSERT_TRUE(db) << db.error();
  auto made = sidecar::migrate_index(**db, 0);
  ASSERT_TRUE(made) << made.error();
  auto written = (*db)->transaction([&]() -> std::expected<void, std::string> {
    for (int64_t i = 1; i <= files; ++i) {
      const std::string name = "Takes/take_" + std::to_string(i) + ".wav";
      auto row = (*db)->run(
          "INSERT INTO files(id, library_root, relative_path, file_path, size, mtime_ns, device, inode, sample_rate, "
          "channels, bits, channel_mask, duration, format, layout_refused, description, info) "
          "VALUES(?, ?, ?, ?, 1000, 1, 1, ?, 48000, 1, 16, 0, 0.5, 'wav', 0, '', '')",
          {i, root, name, root + "/" + name, i});
      if (!row) return std::unexpected(row.error());
    }
    return {};
  });
  ASSERT_TRUE(written) << written.error();
}

// Where in the status's log the first line holding `needle` stands, or -1.
int log_line_of(const json& status, const std::string& needle) {
  int at = 0;
  for (const auto& line : status["log"]) {
    if (line.get<std::string>().find(needle) != std::string::npos) return at;
    ++at;
  }
  return -1;
}

}  // namespace

TEST(RepairBehindCheck, ARepairAskedForWhileTheStartUpCheckReadsTheIndexWaitsItsTurn) {
  constexpr int kFiles = 300;
  LibraryDirs d;
  // No library is set up, so no indexing is due at the start: only the check runs.
  write_index_without_keywords(d.data, (d.dir.path / "Sounds").string(), kFiles);
  ServiceProcess svc(d.data, d.models, {{"SONVEX_DEV_SIDECAR_HOLD_CHECK", "1"}});
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  const fs::path held = d.data / sidecar::kCheckHeld;
  ASSERT_TRUE(wait_for([&] { return fs::exists(held); })) << "the start-up check never began: " << svc.stderr_text();

  int status = 0;
  const json repair = svc.post("/library/repair-index", json::object(), &status);
  ASSERT_EQ(status, 200) << repair.dump();
  EXPECT_EQ(repair["data"]["started"], true) << repair.dump();
  // The check still holds: the repair waits behind it, and nothing is repaired yet.
  json st = svc.get("/library/status")["data"];
  EXPECT_EQ(st["index_integrity"]["status"], "repairing") << st.dump();
  EXPECT_EQ(log_line_of(st, "Index repaired"), -1) << st["log"].dump();

  fs::remove(held);
  ASSERT_TRUE(wait_for([&] {
    st = svc.get("/library/status")["data"];
    return st["index_integrity"]["status"] == "ok";
  })) << st.dump();
  EXPECT_EQ(st["index_integrity"]["recoverable"], 0);
  EXPECT_EQ(st["index_integrity"]["repair_error"], nullptr);
  // The check read the index first and found every keyword entry missing; the repair came after it.
  const int found = log_line_of(st, "Index check: " + std::to_string(kFiles) + " keyword entries do not match");
  const int repaired = log_line_of(st, "Index repaired: keyword table rebuilt for " + std::to_string(kFiles) + " files");
  EXPECT_GE(found, 0) << st["log"].dump();
  EXPECT_GT(repaired, found) << st["log"].dump();
  const json hits = svc.post("/search/text", {{"query", "take_299"}, {"mode", "metadata"}})["data"];
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["id"], 299) << hits.dump();
}

// Whether a repair may wait behind the start-up check: only the check runs or waits. The service
// test above holds a check that runs; the moment the check is queued and not yet taken up is told
// here.
TEST(RepairBehindCheck, OnlyTheCheckRunningOrWaitingLetsARepairWait) {
  struct Case {
    const char* what;
    std::string_view running;
    std::vector<std::string_view> waiting;
    bool only_check;
  };
  const Case cases[] = {
      {"the check runs", "verify", {}, true},
      {"the check is queued, not yet begun", "", {"verify"}, true},
      {"nothing runs or waits", "", {}, false},
      {"the check runs, an index run waits", "verify", {"index"}, false},
      {"the check is queued behind an index run", "", {"index", "verify"}, false},
      {"an index run runs", "index", {}, false},
      {"a repair runs, the check waits", "repair", {"verify"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sidecar::only_the_check_due(c.running, c.waiting), c.only_check) << c.what;
}
