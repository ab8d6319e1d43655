// Reads of the index while it is busy: a long read holds no other read and no
// write, a write transaction holds no read, and a stop cuts a long read short.
// In-process, on a real index file.
#include "sqlite_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

using namespace sidecar;
using namespace std::chrono_literals;

namespace {

// A read of 10^8 rows, far longer than any test waits: it ends early only when it is interrupted
// (and on its own, if it is not, so a failing test still ends).
constexpr char kLongRead[] =
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100000000) SELECT x FROM n";

// Long enough for any machine to answer a tiny statement; reaching it means the statement waited.
constexpr auto kHeldUp = 20s;

struct IndexFile {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("sonvex-reads-test-" + std::to_string(::getpid()) + ".sqlite3");
  std::unique_ptr<Db> db;
  IndexFile() {
    remove();
    auto opened = Db::open(path.string());
    EXPECT_TRUE(opened) << opened.error();
    db = std::move(*opened);
    EXPECT_TRUE(db->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)"));
    EXPECT_TRUE(db->run("INSERT INTO t(name) VALUES('first')"));
  }
  ~IndexFile() {
    db.reset();
    remove();
  }
  void remove() {
    for (const char* s : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + s);
  }
};

}  // namespace

TEST(IndexReads, ALongReadHoldsNeitherOtherReadsNorWrites) {
  IndexFile f;
  std::latch reading(1), checked(1);
  auto slow = std::async(std::launch::async, [&] {
    bool first = true;
    return f.db->query(kLongRead, {}, [&](const SqlRow&) {
      if (!first) return;
      first = false;
      reading.count_down();
      // The search is under way, and stays so while the others run.
      checked.wait();
      f.db->interrupt_reads();
    });
  });
  reading.wait();
  auto count = std::async(std::launch::async, [&] { return f.db->scalar("SELECT count(*) FROM t"); });
  auto insert = std::async(std::launch::async, [&] { return f.db->run("INSERT INTO t(name) VALUES('second')"); });
  const bool read_answered = count.wait_for(kHeldUp) == std::future_status::ready;
  const bool write_answered = insert.wait_for(kHeldUp) == std::future_status::ready;
  checked.count_down();
  EXPECT_TRUE(read_answered) << "a read waited for the long read";
  EXPECT_TRUE(write_answered) << "a write waited for the long read";
  EXPECT_GE(count.get().value_or(-1), 1);
  EXPECT_TRUE(insert.get());
  auto ended = slow.get();
  EXPECT_FALSE(ended) << "the long read ends by the interruption";
}

TEST(IndexReads, AWriteTransactionHoldsNoReadAndSeesItsOwnRows) {
  IndexFile f;
  std::latch writing(1), checked(1);
  int64_t seen_inside = -1;
  auto tx = std::async(std::launch::async, [&] {
    return f.db->transaction([&]() -> std::expected<void, std::string> {
      if (auto r = f.db->run("INSERT INTO t(name) VALUES('uncommitted')"); !r) return std::unexpected(r.error());
      seen_inside = f.db->scalar("SELECT count(*) FROM t").value_or(-1);
      writing.count_down();
      checked.wait();
      return {};
    });
  });
  writing.wait();
  auto count = std::async(std::launch::async, [&] { return f.db->scalar("SELECT count(*) FROM t"); });
  const bool answered = count.wait_for(kHeldUp) == std::future_status::ready;
  checked.count_down();
  ASSERT_TRUE(tx.get());
  EXPECT_TRUE(answered) << "a read waited for the write transaction";
  EXPECT_EQ(count.get().value_or(-1), 1) << "another thread sees the last commit only";
  EXPECT_EQ(seen_inside, 2) << "the transaction's own thread sees its rows";
  EXPECT_EQ(f.db->scalar("SELECT count(*) FROM t").value_or(-1), 2);
}

TEST(IndexReads, AStopEndsAReadUnderWayAndRefusesLaterOnesButNotWrites) {
  IndexFile f;
  std::latch reading(1);
  auto slow = std::async(std::launch::async, [&] {
    bool first = true;
    return f.db->query(kLongRead, {}, [&](const SqlRow&) {
      if (first) reading.count_down();
      first = false;
    });
  });
  reading.wait();
  f.db->interrupt_reads();
  ASSERT_EQ(slow.wait_for(kHeldUp), std::future_status::ready) << "the read went on after the stop";
  auto ended = slow.get();
  ASSERT_FALSE(ended);
  EXPECT_NE(ended.error().find("interrupt"), std::string::npos) << ended.error();
  auto later = f.db->scalar("SELECT count(*) FROM t");
  EXPECT_FALSE(later) << "a read after the stop";
  // Indexing's last batch may still be written while the service stops.
  EXPECT_TRUE(f.db->run("INSERT INTO t(name) VALUES('last batch')"));
}
