#include <gtest/gtest.h>

#include <X11/Xatom.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/daw_insert.h"
#include "platform/daw_targets.h"
#include "platform/private_display.h"
#include "platform/stand_in_window.h"

using namespace std::chrono_literals;

namespace platform::daw {
namespace {

struct MatchCase {
  const char* res_class;
  const char* res_name;
  bool known;
};

TEST(DawTargets, ClassMatching) {
  const MatchCase cases[] = {
      {"REAPER", "reaper", true},
      {"reaper", "", true},           // letter case does not matter
      {"Ardour-8.4.0", "ardour_ardour", true},
      {"Bitwig Studio", "bitwig studio", true},
      {"Renoise", "renoise", true},
      {"lmms", "lmms", true},
      {"Waveform 13", "Waveform", true},
      {"Qtractor", "qtractor", true},
      {"zrythm", "zrythm", true},
      {"Mixbus", "mixbus9", true},
      {"", "reaper", true},           // the instance name alone is enough
      {"Firefox", "Navigator", false},
      {"MyReaperTool", "myreapertool", false},  // a DAW name in the middle does not match
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.res_class) + "/" + c.res_name);
    EXPECT_EQ(is_known_daw(c.res_class, c.res_name), c.known);
  }
}

TEST(DawTargets, FirstWindowInTheListWins) {
  const std::vector<WindowInfo> windows = {
      {1, "gedit", "Gedit"}, {2, "bitwig studio", "Bitwig Studio"}, {3, "reaper", "REAPER"}};
  auto t = first_daw(windows);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->id, 2u);
  EXPECT_EQ(daw_display_name(*t), "Bitwig Studio");
  EXPECT_EQ(daw_display_name({4, "", ""}), "DAW");
  EXPECT_FALSE(first_daw({{1, "gedit", "Gedit"}}).has_value());
}

class DawInsert : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << "Xvfb could not start (scripts/bootstrap installs it)";
    const char* old = std::getenv("DISPLAY");
    if (old) saved_ = old;
    ::setenv("DISPLAY", display_.name().c_str(), 1);
  }
  void TearDown() override {
    if (saved_.empty()) ::unsetenv("DISPLAY");
    else ::setenv("DISPLAY", saved_.c_str(), 1);
  }
  platform_test::PrivateDisplay display_;
  std::string saved_;
};

TEST_F(DawInsert, NoKnownDawTypesNothing) {
  platform_test::StandInWindow editor(display_.name(), "gedit", "Gedit");
  ASSERT_TRUE(editor.ok());
  editor.focus();
  auto r = insert_into_daw(20ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "NO_DAW");
  editor.collect(200ms);
  EXPECT_TRUE(editor.keys.empty());
}

TEST_F(DawInsert, StandInDawIsActivatedAndPastedInto) {
  platform_test::StandInWindow daw(display_.name(), "reaper", "REAPER");
  ASSERT_TRUE(daw.ok());
  auto r = insert_into_daw(20ms);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "REAPER");
  daw.collect(300ms);
  EXPECT_TRUE(daw.focused);
  EXPECT_TRUE(daw.got_paste());
}

TEST_F(DawInsert, FirstRunningDawInWindowOrderReceivesThePaste) {
  platform_test::StandInWindow first(display_.name(), "bitwig studio", "Bitwig Studio");
  platform_test::StandInWindow second(display_.name(), "reaper", "REAPER");
  ASSERT_TRUE(first.ok() && second.ok());
  auto r = insert_into_daw(20ms);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "Bitwig Studio");
  first.collect(300ms);
  second.collect(50ms);
  EXPECT_TRUE(first.got_paste());
  EXPECT_TRUE(second.keys.empty());
}

// A window manager of the test's own on the private display: it publishes its client list in an
// order of its choosing, and focuses whatever window an EWMH activation request names.
class FakeWindowManager {
 public:
  FakeWindowManager(const std::string& display, const std::vector<Window>& clients) {
    d_ = XOpenDisplay(display.c_str());
    const Window root = DefaultRootWindow(d_);
    active_ = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    Atom supported[] = {active_, XInternAtom(d_, "_NET_CLIENT_LIST", False)};
    XChangeProperty(d_, root, XInternAtom(d_, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(supported), 2);
    std::vector<unsigned long> ids(clients.begin(), clients.end());
    XChangeProperty(d_, root, XInternAtom(d_, "_NET_CLIENT_LIST", False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(ids.data()), static_cast<int>(ids.size()));
    XSelectInput(d_, root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(d_, False);
    thread_ = std::thread([this] {
      while (!stop_) {
        while (XPending(d_)) {
          XEvent ev;
          XNextEvent(d_, &ev);
          if (ev.type == ClientMessage && ev.xclient.message_type == active_) {
            requested = ev.xclient.window;
            XSetInputFocus(d_, ev.xclient.window, RevertToParent, CurrentTime);
            XSync(d_, False);
          }
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~FakeWindowManager() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }

  std::atomic<Window> requested{0};

 private:
  Display* d_ = nullptr;
  Atom active_ = None;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// With a window manager, its client list decides the order and the activation goes through it.
TEST_F(DawInsert, WindowManagerOrderAndActivation) {
  platform_test::StandInWindow bitwig(display_.name(), "bitwig studio", "Bitwig Studio");
  platform_test::StandInWindow reaper(display_.name(), "reaper", "REAPER");
  ASSERT_TRUE(bitwig.ok() && reaper.ok());
  FakeWindowManager wm(display_.name(), {reaper.id(), bitwig.id()});
  auto r = insert_into_daw(100ms);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "REAPER");
  EXPECT_EQ(wm.requested.load(), reaper.id());
  reaper.collect(300ms);
  bitwig.collect(50ms);
  EXPECT_TRUE(reaper.got_paste());
  EXPECT_TRUE(bitwig.keys.empty());
}

TEST(DawInsertWithoutX11, NoDisplayIsTheNoAccessibilityOutcome) {
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  ::setenv("DISPLAY", ":65000", 1);  // nothing listens there
  auto r = insert_into_daw(0ms);
  if (saved.empty()) ::unsetenv("DISPLAY");
  else ::setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "NO_ACCESSIBILITY");
}

}  // namespace
}  // namespace platform::daw
