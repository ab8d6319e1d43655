#include "platform/clipboard_files.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "platform/private_display.h"

namespace platform::clipboard {
namespace {

TEST(ClipboardFiles, UrisAndOfferedTexts) {
  auto uris = file_uris({"/tmp/regions/Kick Drum #1.wav", "/tmp/ünï.wav"});
  ASSERT_TRUE(uris.has_value()) << uris.error();
  EXPECT_EQ(*uris, (std::vector<std::string>{"file:///tmp/regions/Kick%20Drum%20%231.wav",
                                              "file:///tmp/%C3%BCn%C3%AF.wav"}));
  // A name that is not UTF-8 is a file like any other: its bytes are escaped.
  auto latin1 = file_uris({"/tmp/caf\xE9/b\xFF.wav"});
  ASSERT_TRUE(latin1.has_value()) << latin1.error();
  EXPECT_EQ(*latin1, std::vector<std::string>{"file:///tmp/caf%E9/b%FF.wav"});
  EXPECT_EQ(uri_list_text(*uris),
            "file:///tmp/regions/Kick%20Drum%20%231.wav\r\nfile:///tmp/%C3%BCn%C3%AF.wav\r\n");
  EXPECT_EQ(gnome_copied_files_text(*uris),
            "copy\nfile:///tmp/regions/Kick%20Drum%20%231.wav\nfile:///tmp/%C3%BCn%C3%AF.wav");
}

TEST(ClipboardFiles, RelativePathsAreTakenFromTheWorkingDirectory) {
  auto uris = file_uris({"take.wav"});
  ASSERT_TRUE(uris.has_value());
  EXPECT_EQ(uris->front(), "file://" + (std::filesystem::current_path() / "take.wav").string());
}

TEST(ClipboardFiles, RefusalsLeaveTheClipboardAlone) {
  EXPECT_EQ(copy_files_to_clipboard({}).error(), "No files provided");
  auto bad = copy_files_to_clipboard({"/tmp/ok.wav", ""});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "an empty path names no file");
}

// The application's way: GTK's main loop on this thread, the copy made from inside the loop (as
// the window's dispatcher does), and another program reading the clipboard while the loop serves.
TEST(ClipboardFilesInTheLoop, FilesAreOfferedAsUriListAndGnomeCopiedFiles) {
  platform_test::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb could not start";
  if (gdk_display_get_default())
    GTEST_SKIP() << "GTK already runs on another display in this process; ctest runs this test alone";
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  auto in_loop = [](std::function<void()> fn) {
    bool done = false;
    auto job = [&] {
      fn();
      done = true;
    };
    g_idle_add([](gpointer p) -> gboolean {
      (*static_cast<decltype(job)*>(p))();
      return G_SOURCE_REMOVE;
    }, &job);
    while (!done) gtk_main_iteration_do(TRUE);
  };
  // Reads the clipboard with xclip while this thread keeps serving it.
  auto read_target = [&](const std::string& target) {
    auto f = std::async(std::launch::async, [&] {
      return platform_test::run_capture("DISPLAY=" + display.name() + " xclip -selection clipboard -o -t " + target +
                                        " 2>/dev/null");
    });
    while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) gtk_main_iteration_do(FALSE);
    return f.get();
  };

  std::expected<void, std::string> r;
  in_loop([&] { r = copy_files_to_clipboard({"/tmp/a.wav", "/tmp/b c.wav", "/tmp/d.wav"}); });
  ASSERT_TRUE(r.has_value()) << r.error();
  const std::string uri_list = "file:///tmp/a.wav\r\nfile:///tmp/b%20c.wav\r\nfile:///tmp/d.wav\r\n";
  EXPECT_EQ(read_target("text/uri-list"), uri_list);
  EXPECT_EQ(read_target("x-special/gnome-copied-files"),
            "copy\nfile:///tmp/a.wav\nfile:///tmp/b%20c.wav\nfile:///tmp/d.wav");

  // An empty list is refused and the clipboard keeps the earlier files.
  in_loop([&] { r = copy_files_to_clipboard({}); });
  EXPECT_EQ(r.error(), "No files provided");
  EXPECT_EQ(read_target("text/uri-list"), uri_list);
  // So is a list with one path that cannot be a URI, even after good ones.
  in_loop([&] { r = copy_files_to_clipboard({"/tmp/e.wav", ""}); });
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(read_target("text/uri-list"), uri_list);

  // The files of the offer are known while it holds the clipboard, and forgotten once another
  // program takes it.
  EXPECT_EQ(held_files(), (std::vector<std::string>{"/tmp/a.wav", "/tmp/b c.wav", "/tmp/d.wav"}));
  in_loop([&] { r = copy_files_to_clipboard({"/tmp/e.wav"}); });
  EXPECT_EQ(held_files(), (std::vector<std::string>{"/tmp/e.wav"}));
  auto taken = std::async(std::launch::async, [&] {
    return std::system(("echo other | DISPLAY=" + display.name() + " xclip -selection clipboard -loops 1 -quiet &").c_str());
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!held_files().empty() && std::chrono::steady_clock::now() < until) gtk_main_iteration_do(FALSE);
  taken.get();
  EXPECT_TRUE(held_files().empty());
}

}  // namespace
}  // namespace platform::clipboard
