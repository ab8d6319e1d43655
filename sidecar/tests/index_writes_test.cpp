// Writes of indexed files: a row the index will not take is refused alone, with its reason,
// and the other files of its batch are committed. In-process, on a real index file.
#include "index_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

using namespace sidecar;

namespace {

FileRecord file(const std::string& name, int64_t size) {
  FileRecord f;
  f.library_root = "/library";
  f.relative_path = name;
  f.file_path = "/library/" + name;
  f.size = size;
  f.sample_rate = 44100;
  f.channels = 1;
  f.bits = 16;
  f.duration = 1;
  f.format = "wav";
  f.loudness_db = -12;
  return f;
}

}  // namespace

TEST(IndexWrites, ARowThatCannotBeWrittenKeepsOnlyItselfOut) {
  const auto dir = std::filesystem::temp_directory_path() / ("sonvex-writes-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    auto opened = IndexStore::open((dir / "index.sqlite3").string());
    ASSERT_TRUE(opened) << opened.error();
    IndexStore& store = **opened;
    // The index keeps no NaN: SQLite stores it as NULL, which the loudness column refuses.
    auto unwritable = file("nan.wav", 3);
    unwritable.loudness_db = std::numeric_limits<double>::quiet_NaN();

    auto first = store.upsert_files({file("a.wav", 1), unwritable, file("b.wav", 2)});
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->size(), 3u);
    EXPECT_TRUE((*first)[0]);
    ASSERT_FALSE((*first)[1]);
    EXPECT_NE((*first)[1].error().find("loudness_db"), std::string::npos) << (*first)[1].error();
    EXPECT_TRUE((*first)[2]);
    EXPECT_EQ(store.file_count().value_or(-1), 2);
    EXPECT_EQ(store.keyword_row_count().value_or(-1), 2);

    // An indexed file whose new row cannot be written keeps the row it had, keywords and all.
    auto changed = file("a.wav", 10);
    changed.loudness_db = std::numeric_limits<double>::quiet_NaN();
    auto again = store.upsert_files({changed, file("c.wav", 4)});
    ASSERT_TRUE(again) << again.error();
    ASSERT_EQ(again->size(), 2u);
    EXPECT_FALSE((*again)[0]);
    EXPECT_TRUE((*again)[1]);
    auto a = store.file_by_path("/library/a.wav");
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->size, 1);
    EXPECT_EQ(store.file_count().value_or(-1), 3);
    EXPECT_EQ(store.keyword_row_count().value_or(-1), 3);
    EXPECT_EQ(store.keyword_drift_count().value_or(-1), 0);
  }
  std::filesystem::remove_all(dir);
}
