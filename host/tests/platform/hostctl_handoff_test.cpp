// The desktop hand-off through the headless runner: the same commands the page invokes, answered
// by the real dispatcher in another process, on a private display.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/private_display.h"
#include "platform/stand_in_window.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Drives the headless runner as a child process with its standard input and output on two pipes.
// The read end stays open until the destructor is done, so the child can still write while it
// shuts down.
class HostCtl {
 public:
  HostCtl(const std::string& display, const fs::path& data_dir) {
    int in[2], out[2];
    // Without pipes the members keep -1: the destructor then has no child to end, and call()
    // answers null because its write fails.
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::setenv("DISPLAY", display.c_str(), 1);
      ::execl(SONVEX_HOSTCTL, SONVEX_HOSTCTL, "--data-dir", data_dir.c_str(), "--stdin", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // The input must be closed before the wait, since its end is what makes the child leave. The
  // wait is at most 500 rounds of 10 ms, about 5 s, and the child is reaped on both paths so that
  // no zombie stays behind.
  ~HostCtl() {
    close_input();
    if (pid_ > 0) {
      // It leaves on the end of its input; a stuck one is stopped.
      for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (from_ >= 0) ::close(from_);
  }
  void close_input() {
    if (to_ >= 0) ::close(to_);
    // The -1 keeps the destructor from closing the same descriptor number twice after an early
    // call.
    to_ = -1;
  }

  // Sends one command and waits for its answer line.
  Json call(const std::string& name, const Json& args) {
    // The id is not sent; the runner's own numbering has to agree with this count, so the first
    // call waits for id 1. A line written past call() would put the two out of step.
    const int id = ++next_id_;
    const std::string line = name + " " + args.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return Json();
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      // Takes every complete line already buffered before reading again. Lines with another id are
      // dropped, and a half line stays in buf_ until its newline arrives.
      for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        const std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // Parsing without exceptions turns a line that is not JSON into a discarded value, which
        // fails is_object() and is skipped.
        Json j = Json::parse(l, nullptr, false);
        if (j.is_object() && j.contains("id") && j["id"] == id) return j;
      }
      // Waiting in slices of 100 ms lets the loop look at its 20 s deadline even when the runner
      // stays silent.
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char b[4096];
        const ssize_t n = ::read(from_, b, sizeof b);
        // Zero bytes mean the runner has closed its output, so no answer can follow.
        if (n <= 0) return Json();
        buf_.append(b, static_cast<std::size_t>(n));
      }
    }
    return Json();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int next_id_ = 0;
  std::string buf_;
};

class HostCtlHandOff : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << "Xvfb could not start";
    data_ = fs::temp_directory_path() / ("sonvex_hostctl_handoff_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(data_);
    fs::create_directories(data_);
  }
  void TearDown() override { fs::remove_all(data_); }

  // Asks the current clipboard owner for one format. With no owner or no such format xclip prints
  // only an error, which is discarded, and the result is empty.
  std::string clipboard(const std::string& target) {
    return platform_test::run_capture("DISPLAY=" + display_.name() + " xclip -selection clipboard -o -t " + target +
                                      " 2>/dev/null");
  }

  platform_test::PrivateDisplay display_;
  fs::path data_;
};

// On X11 the owner of a selection serves its content on request, so ctl has to stay alive while
// xclip reads.
TEST_F(HostCtlHandOff, CopiedFilesAreOnTheClipboardWhileTheRunnerLives) {
  HostCtl ctl(display_.name(), data_);
  Json a = ctl.call("copy_files_to_clipboard", {{"paths", {"/tmp/regions/take.wav", "/tmp/regions/kick 2.wav"}}});
  ASSERT_TRUE(a.contains("ok")) << a.dump();
  EXPECT_TRUE(a["ok"].is_null());
  const std::string expected = "file:///tmp/regions/take.wav\r\nfile:///tmp/regions/kick%202.wav\r\n";
  EXPECT_EQ(clipboard("text/uri-list"), expected);
  EXPECT_EQ(clipboard("x-special/gnome-copied-files"),
            "copy\nfile:///tmp/regions/take.wav\nfile:///tmp/regions/kick%202.wav");

  Json empty = ctl.call("copy_files_to_clipboard", {{"paths", Json::array()}});
  EXPECT_EQ(empty["err"], "No files provided");
  // A refused call must leave the earlier selection in place.
  EXPECT_EQ(clipboard("text/uri-list"), expected);

  // The page names a file whose name is not UTF-8 as the search service does (the byte 0xE9 as
  // U+EFE9); the clipboard offers the file's own bytes.
  Json odd = ctl.call("copy_files_to_clipboard", {{"paths", {"/tmp/regions/caf\xEE\xBF\xA9.wav"}}});
  ASSERT_TRUE(odd.contains("ok")) << odd.dump();
  EXPECT_EQ(clipboard("text/uri-list"), "file:///tmp/regions/caf%E9.wav\r\n");
}

TEST_F(HostCtlHandOff, InsertWithoutADawAndIntoAStandIn) {
  HostCtl ctl(display_.name(), data_);
  Json none = ctl.call("insert_to_daw", Json::object());
  EXPECT_EQ(none["err"], "NO_DAW") << none.dump();

  // A DAW that pastes only its own clipboard is named in the refusal and gets no key.
  platform_test::StandInWindow ardour(display_.name(), "ardour_ardour", "Ardour");
  ASSERT_TRUE(ardour.ok());
  Json refused = ctl.call("insert_to_daw", Json::object());
  EXPECT_EQ(refused["err"], "DRAG_ONLY: Ardour") << refused.dump();
  // A key event would arrive with a delay, so the window gets 200 ms before its absence counts.
  ardour.collect(200ms);
  EXPECT_TRUE(ardour.keys.empty());

  platform_test::StandInWindow qtractor(display_.name(), "qtractor", "Qtractor");
  ASSERT_TRUE(qtractor.ok());
  Json sent = ctl.call("insert_to_daw", Json::object());
  EXPECT_EQ(sent["ok"], (Json{{"daw", "Qtractor"}, {"placeByClick", true}})) << sent.dump();
  qtractor.collect(300ms);
  EXPECT_TRUE(qtractor.focused);
  EXPECT_TRUE(qtractor.got_paste());
}

}  // namespace
