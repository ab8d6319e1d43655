/*
 * Looks up pages through SQLite, overwrites them in the raw file behind its back, and follows a
 * running service's repair by polling its status.
 */
#include "damaged_index.h"

#include "sqlite_db.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace sidecar_test {

int64_t index_scalar(const fs::path& data, const std::string& sql) {
  auto db = sidecar::Db::open((data / kIndexName).string());
  EXPECT_TRUE(db) << db.error();
  // A failed open also fails the test; a query that gives no value only yields -1.
  return db ? (*db)->scalar(sql).value_or(-1) : -1;
}

int64_t root_page(const fs::path& data, const std::string& name) {
  return index_scalar(data, "SELECT rootpage FROM sqlite_master WHERE name = '" + name + "'");
}

void overwrite_page(const fs::path& index, int64_t page, int64_t from) {
  const int64_t size = index_scalar(index.parent_path(), "PRAGMA page_size");
  std::fstream f(index, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f);
  // Pages count from 1: with 4096-byte pages, page 3 from byte 100 starts at 8292 and the garbage
  // fills its remaining 3996 bytes.
  f.seekp((page - 1) * size + from);
  std::string garbage(size_t(size - from), '\0');
  // A fixed pattern, so each run does the same damage.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = char((i * 131 + 7) % 251);
  f.write(garbage.data(), std::streamsize(garbage.size()));
  ASSERT_TRUE(f.good());
}

nlohmann::json repaired(const ServiceProcess& svc) {
  int status = 0;
  const nlohmann::json repair = svc.post("/library/repair-index", nlohmann::json::object(), &status);
  EXPECT_EQ(status, 200) << repair.dump();
  nlohmann::json integrity;
  // A hang guard: a repair on a loaded machine may take seconds.
  for (int i = 0; i < 3000; ++i) {
    integrity = svc.get("/library/status")["data"]["index_integrity"];
    // After 3000 looks 20 ms apart, about a minute, the answer may still say "repairing".
    if (integrity["status"] != "repairing") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return integrity;
}

}  // namespace sidecar_test
