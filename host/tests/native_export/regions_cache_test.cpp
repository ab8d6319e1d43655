/*
 * Checks how region renders are placed as files under cache/regions in a data directory: which key
 * gets which name, what happens when a name is taken, and which error comes back when nothing can
 * be written. The fixture gives each test a fresh directory and its own owner table, and its write
 * helper passes both on, so a later write in a test meets the claims of the earlier ones. Files
 * that tests create directly have no entry in that table. The last test covers the UTF-8
 * conversion of paths and touches no directory.
 */
#include "native_export/regions_cache.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace native_export {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// A file that cannot be opened reads as an empty string, so a match with non-empty content also
// proves that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class RegionsCache : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::temp_directory_path() / ("sonvex_regions_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, and a take.wav left by a killed run would push the first write on to
    // take-2.wav.
    fs::remove_all(data_);
    fs::create_directories(data_);
  }
  void TearDown() override { fs::remove_all(data_); }

  std::expected<std::string, NativeExportError> write(std::string_view name, std::string_view key,
                                                      const std::string& content) {
    auto b = bytes_of(content);
    return write_region_bytes(data_, name, key, b, owners_);
  }
  fs::path regions() const { return data_ / "cache" / "regions"; }

  fs::path data_;
  // GoogleTest builds a new fixture object for each test, so no claim carries over from one test
  // to the next.
  RegionOwners owners_;
};

TEST_F(RegionsCache, KeysOwnTheirFiles) {
  struct Step {
    const char* key;
    const char* content;
    const char* expect_file;
  };
  // The order matters, because each step meets the files and claims left by those before it: B
  // finds take.wav held by A, and C finds both earlier names held.
  const Step steps[] = {
      {"A", "a1", "take.wav"},    // fresh
      {"A", "a2", "take.wav"},    // the same key rewrites its file
      {"B", "b1", "take-2.wav"},  // another key never overwrites it
      {"B", "b2", "take-2.wav"},
      {"C", "c1", "take-3.wav"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " " + s.content);
    auto path = write("take.wav", s.key, s.content);
    ASSERT_TRUE(path.has_value()) << path.error().text();
    EXPECT_EQ(*path, (regions() / s.expect_file).string());
    EXPECT_EQ(read_file(*path), s.content);
  }
  // Read again after the last step, to show that the later writes under other keys left these
  // contents alone.
  EXPECT_EQ(read_file(regions() / "take.wav"), "a2");
  EXPECT_EQ(read_file(regions() / "take-2.wav"), "b2");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(regions()), fs::directory_iterator()), 3);
}

// The number goes between stem and extension, and the upper-case extension passes the name check.
TEST_F(RegionsCache, UpperCaseExtensionKeepsItsCaseInVariants) {
  ASSERT_TRUE(write("TAKE.WAV", "A", "x").has_value());
  EXPECT_EQ(*write("TAKE.WAV", "B", "y"), (regions() / "TAKE-2.WAV").string());
}

TEST_F(RegionsCache, FilesOfEarlierRunsAreNeverRewritten) {
  fs::create_directories(regions());
  // Written past the helper, so no key owns it: even the first key of the run must move on to the
  // next name.
  std::ofstream(regions() / "take.wav") << "old";
  EXPECT_EQ(*write("take.wav", "A", "new"), (regions() / "take-2.wav").string());
  EXPECT_EQ(read_file(regions() / "take.wav"), "old");
}

TEST_F(RegionsCache, DeletedFileIsWrittenAgainUnderItsPath) {
  auto first = write("take.wav", "A", "one");
  ASSERT_TRUE(first.has_value());
  fs::remove(*first);
  EXPECT_EQ(*write("take.wav", "A", "two"), *first);
  EXPECT_EQ(read_file(*first), "two");
}

TEST_F(RegionsCache, NameIsJudgedBeforeTheKey) {
  struct Case {
    const char* name;
    const char* key;
    ExportCode code;
    const char* message;
  };
  // The second row has both faults, an empty key and a wrong extension; expecting the name error
  // there is what fixes the order of the checks.
  const Case cases[] = {
      {"take.wav", "", ExportCode::write_missing_key, "missing region identity key"},
      {"take.mp3", "", ExportCode::write_invalid_name, "invalid name"},
      {"a..b.wav", "A", ExportCode::write_invalid_name, "invalid name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = write(c.name, c.key, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  // A refused call must return before it creates the directory.
  EXPECT_FALSE(fs::exists(regions()));
}

TEST_F(RegionsCache, LongNameRunsOutOfVariantsAtTheLengthLimit) {
  const std::string name = std::string(195, 'n') + ".wav";  // 199 bytes; "-2" makes 201
  ASSERT_TRUE(write(name, "A", "a").has_value());
  // The suffixed names are all over the limit, so B gets the exhausted error although only one
  // file exists.
  auto r = write(name, "B", "b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ExportCode::write_names_exhausted);
  EXPECT_EQ(r.error().message, "no free region filename after 512 variants");
}

TEST_F(RegionsCache, AllVariantsTaken) {
  fs::create_directories(regions());
  std::ofstream(regions() / "t.wav") << "";
  // The plain name and the suffixes 2 to 512 make up the 512 variants.
  for (int n = 2; n <= 512; ++n) std::ofstream(regions() / ("t-" + std::to_string(n) + ".wav")) << "";
  auto r = write("t.wav", "A", "a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ExportCode::write_names_exhausted);
}

TEST_F(RegionsCache, DirectoryThatCannotBeCreated) {
  // A plain file at this path makes creating cache/regions fail. The message is compared by its
  // prefix only, since the rest depends on the system.
  std::ofstream(data_ / "cache") << "a file where the folder belongs";
  auto r = write("take.wav", "A", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ExportCode::write_dir_create_failed);
  EXPECT_TRUE(r.error().message.starts_with("creating the regions cache directory failed: ")) << r.error().message;
}

TEST_F(RegionsCache, RewriteThatCannotReplaceTheFile) {
  auto first = write("take.wav", "A", "one");
  ASSERT_TRUE(first.has_value());
  fs::remove(*first);
  // A is still the owner, so the second write takes the rewrite branch, and a file cannot be
  // renamed over a directory.
  fs::create_directories(fs::path(*first) / "blocker");
  auto r = write("take.wav", "A", "two");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ExportCode::write_rewrite_failed);
  EXPECT_TRUE(r.error().message.starts_with("rewriting this key's region file failed: ")) << r.error().message;
  EXPECT_FALSE(fs::exists(fs::path(*first + ".tmp")));
}

// Renders of one key that finish together take turns on the file: whatever the order, the file
// holds exactly one render's bytes, never a mix.
TEST_F(RegionsCache, ConcurrentWritesOfOneKeyNeverMix) {
  constexpr int kWriters = 8;
  std::vector<std::string> contents;
  // The contents differ in letter and in length, from 200000 to 255433 bytes, so interleaved
  // writes, or a short render over the tail of a longer one, would match none of them.
  for (int w = 0; w < kWriters; ++w) contents.push_back(std::string(200'000 + w * 7919, static_cast<char>('a' + w)));
  // The first round creates the file; later rounds rewrite it, because owners_ lives on between
  // them.
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one fills its own element without a lock; the paths
    // are checked only after the joins.
    std::vector<std::string> paths(kWriters);
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        auto b = bytes_of(contents[w]);
        auto p = write_region_bytes(data_, "same.wav", "K", b, owners_);
        paths[w] = p ? *p : p.error().text();
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& p : paths) EXPECT_EQ(p, (regions() / "same.wav").string());
    const std::string got = read_file(regions() / "same.wav");
    EXPECT_NE(std::find(contents.begin(), contents.end(), got), contents.end()) << "mixed file of " << got.size();
  }
}

// Valid sequences pass unchanged and a stray or cut-off byte becomes one U+FFFD. The surrogate
// gives three, because A0 may not follow ED, which leaves each byte invalid by itself.
TEST(RegionsCachePath, LossyUtf8) {
  EXPECT_EQ(lossy_utf8("/data/r\xC3\xA9gions/take.wav"), "/data/r\xC3\xA9gions/take.wav");
  EXPECT_EQ(lossy_utf8("/data/\xFFx"), "/data/\xEF\xBF\xBDx");
  EXPECT_EQ(lossy_utf8("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

}  // namespace
}  // namespace native_export
