/*
 * Checks which sound settings program is picked from a search path, and that it really runs. The
 * tests put small shell scripts in folders under a scratch root and pass those folders as the
 * search path, in place of the machine's own PATH. A script that runs writes its name and
 * arguments to a marker file, which the test polls for because the script is a separate process.
 */
#include "platform/sound_settings_launch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace platform::sound_settings {
namespace {

namespace fs = std::filesystem;

class SoundSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("sonvex_sound_settings_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A stand-in program that records its arguments in `marker`.
  void program(const fs::path& dir, const std::string& name, const fs::path& marker) {
    const fs::path p = dir / name;
    // Written aside and renamed, so a reader never sees the file before its line is in it.
    std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $*\" > '" << marker.string() << ".tmp' && mv '"
                     << marker.string() << ".tmp' '" << marker.string() << "'\n";
    ::chmod(p.c_str(), 0755);
  }
  // Joins folders under the root with colons, in the order given: {"a", "b"} becomes
  // "<root>/a:<root>/b".
  std::string search(std::initializer_list<const char*> dirs) {
    std::string s;
    for (auto d : dirs) s += (s.empty() ? "" : ":") + (root_ / d).string();
    return s;
  }
  // Looks up to 500 times, 10 ms apart, so about 5 seconds. If the marker never appears the result
  // is an empty string, and the caller's comparison fails instead of hanging.
  std::string wait_marker(const fs::path& marker) {
    for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(marker);
    std::string line;
    std::getline(in, line);
    return line;
  }
  fs::path root_;
};

TEST_F(SoundSettings, PrefersTheGnomeSoundPanel) {
  // The preferred program sits in the later folder, so this passes only if preference by name
  // outranks folder order.
  program(root_ / "b", "gnome-control-center", root_ / "marker");
  program(root_ / "a", "pavucontrol", root_ / "wrong");
  auto chosen = choose_sound_settings(search({"a", "b"}));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->program, (root_ / "b" / "gnome-control-center").string());
  EXPECT_EQ(chosen->args, std::vector<std::string>{"sound"});
  ASSERT_TRUE(open_sound_settings(search({"a", "b"})).has_value());
  EXPECT_EQ(wait_marker(root_ / "marker"), "gnome-control-center sound");
}

TEST_F(SoundSettings, FallsBackToPavucontrol) {
  program(root_ / "a", "pavucontrol", root_ / "marker");
  ASSERT_TRUE(open_sound_settings(search({"a", "b"})).has_value());
  // The trailing space shows that no arguments were passed: the script echoes its name, a space,
  // then an empty $*.
  EXPECT_EQ(wait_marker(root_ / "marker"), "pavucontrol ");
}

TEST_F(SoundSettings, NonExecutableFilesAreNotPrograms) {
  // A file created through ofstream gets no execute permission, and no chmod follows here.
  std::ofstream(root_ / "a" / "pavucontrol") << "not a program";
  EXPECT_FALSE(choose_sound_settings(search({"a"})).has_value());
}

TEST_F(SoundSettings, NothingToStartIsAnError) {
  auto r = open_sound_settings(search({"a", "b"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("open sound settings: ")) << r.error();
}

TEST_F(SoundSettings, AProgramThatCannotStartIsAnError) {
  // Executable, but its interpreter does not exist: the start itself fails.
  const fs::path p = root_ / "a" / "pavucontrol";
  std::ofstream(p) << "#!/nonexistent/interpreter\n";
  ::chmod(p.c_str(), 0755);
  auto r = open_sound_settings(search({"a"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("open sound settings: ")) << r.error();
}

}  // namespace
}  // namespace platform::sound_settings
