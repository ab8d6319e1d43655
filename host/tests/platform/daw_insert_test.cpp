#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/daw_insert.h"
#include "platform/daw_targets.h"
#include "platform/fake_script_pipe.h"
#include "platform/private_display.h"
#include "platform/stand_in_window.h"

using namespace std::chrono_literals;

namespace platform::daw {
namespace {

namespace fs = std::filesystem;

struct MatchCase {
  const char* res_class;
  const char* res_name;
  const char* daw;  // null: not a DAW
  InsertRoute route;
};

TEST(DawTargets, ClassesNameTheDawAndItsRoute) {
  using enum InsertRoute;
  const MatchCase cases[] = {
      {"Audacity", "audacity", "Audacity", ScriptPipe},
      {"Qtractor", "qtractor", "Qtractor", PasteThenClick},
      {"Ardour-7.3.0~ds0", "ardour-7.3.0~ds0", "Ardour", DragOnly},
      {"Ardour-8.4.0", "ardour_ardour", "Ardour", DragOnly},
      {"lmms", "lmms", "LMMS", DragOnly},
      {"REAPER", "reaper", "REAPER", DragOnly},
      {"reaper", "", "REAPER", DragOnly},  // letter case does not matter
      {"Bitwig Studio", "bitwig studio", "Bitwig Studio", DragOnly},
      {"Waveform 13", "Waveform", "Waveform", DragOnly},
      {"Mixbus", "mixbus9", "Mixbus", DragOnly},
      {"", "zrythm", "Zrythm", DragOnly},  // the instance name alone is enough
      {"Firefox", "Navigator", nullptr, DragOnly},
      {"MyReaperTool", "myreapertool", nullptr, DragOnly},  // a DAW name in the middle does not match
      {"", "", nullptr, DragOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.res_class) + "/" + c.res_name);
    const KnownDaw* d = known_daw(c.res_class, c.res_name);
    ASSERT_EQ(d != nullptr, c.daw != nullptr);
    if (!d) continue;
    EXPECT_EQ(d->name, c.daw);
    EXPECT_EQ(d->route, c.route);
  }
}

TEST(DawTargets, TheDawUsedLastIsTheActiveOneOrTheTopmost) {
  const std::vector<WindowInfo> stacking = {  // bottom to top
      {1, "audacity", "Audacity"}, {2, "ardour", "Ardour"}, {3, "gedit", "Gedit"}, {4, "sonvex", "Sonvex"}};
  struct Case {
    std::vector<WindowInfo> stacking;
    unsigned long active;
    unsigned long expected;  // 0: none
  };
  const Case cases[] = {
      {stacking, 4, 2},   // our own window is active: the topmost DAW below it
      {stacking, 1, 1},   // an active DAW wins over a higher one
      {stacking, 3, 2},
      {stacking, 99, 2},  // an active window that is not in the list
      {{{3, "gedit", "Gedit"}}, 3, 0},
      {{}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.active);
    auto t = daw_used_last(c.stacking, c.active);
    EXPECT_EQ(t ? t->window.id : 0, c.expected);
  }
}

InsertOptions fast() {
  InsertOptions o;
  o.settle = 20ms;
  // No Audacity pipe unless a test serves one.
  o.pipe = {"/nonexistent/sonvex-test/to", "/nonexistent/sonvex-test/from"};
  o.pipe_times.connect = 300ms;
  return o;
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
  auto r = insert_into_daw({}, fast());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "NO_DAW");
  editor.collect(200ms);
  EXPECT_TRUE(editor.keys.empty());
}

TEST_F(DawInsert, ADawThatPastesOnlyItsOwnClipboardGetsNoKeystroke) {
  platform_test::StandInWindow ardour(display_.name(), "ardour-7.3.0~ds0", "Ardour-7.3.0~ds0");
  ASSERT_TRUE(ardour.ok());
  auto r = insert_into_daw({"/tmp/region.wav"}, fast());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "DRAG_ONLY: Ardour");
  ardour.collect(300ms);
  EXPECT_FALSE(ardour.focused);
  EXPECT_TRUE(ardour.keys.empty());
}

TEST_F(DawInsert, QtractorIsActivatedAndPastedIntoAndWaitsForAClick) {
  platform_test::StandInWindow daw(display_.name(), "qtractor", "Qtractor");
  ASSERT_TRUE(daw.ok());
  auto r = insert_into_daw({}, fast());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->daw, "Qtractor");
  EXPECT_TRUE(r->place_by_click);
  daw.collect(300ms);
  EXPECT_TRUE(daw.focused);
  EXPECT_TRUE(daw.got_paste());
}

// Without a window manager the root's children are stacked in the order they were mapped and
// raised: the DAW on top is the one used last.
TEST_F(DawInsert, TheTopmostDawIsTheTarget) {
  platform_test::StandInWindow qtractor(display_.name(), "qtractor", "Qtractor");
  platform_test::StandInWindow lmms(display_.name(), "lmms", "lmms");
  ASSERT_TRUE(qtractor.ok() && lmms.ok());
  auto r = insert_into_daw({}, fast());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "DRAG_ONLY: LMMS");
  qtractor.raise();
  r = insert_into_daw({}, fast());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->daw, "Qtractor");
  qtractor.collect(300ms);
  lmms.collect(50ms);
  EXPECT_TRUE(qtractor.got_paste());
  EXPECT_TRUE(lmms.keys.empty());
}

TEST_F(DawInsert, AudacityImportsThroughItsPipeAndNoKeyIsTyped) {
  platform_test::StandInWindow audacity(display_.name(), "audacity", "Audacity");
  ASSERT_TRUE(audacity.ok());
  const fs::path dir = fs::temp_directory_path() / ("sonvex_daw_pipe_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "region.wav") << "RIFF";
  auto options = fast();
  {
    platform_test::FakeScriptPipe pipe(dir / "pipe");
    options.pipe = pipe.paths();
    auto r = insert_into_daw({(dir / "region.wav").string()}, options);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->daw, "Audacity");
    EXPECT_FALSE(r->place_by_click);
    EXPECT_EQ(pipe.tracks(), 1);
    // No file of ours on the clipboard: nothing to import.
    r = insert_into_daw({}, options);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("insert failed: ")) << r.error();
  }
  // The module is off (its FIFOs are gone or unserved): the page is told so.
  auto r = insert_into_daw({(dir / "region.wav").string()}, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "SCRIPT_PIPE_OFF: Audacity");
  audacity.collect(300ms);
  EXPECT_TRUE(audacity.keys.empty());
  fs::remove_all(dir);
}

// A name in /tmp that another user could have made first is not Audacity's pipe: the page hears
// so, and neither the pipe nor the DAW gets anything.
TEST_F(DawInsert, AnAudacityPipeThatIsNotAFifoOfThisUserGetsNothing) {
  platform_test::StandInWindow audacity(display_.name(), "audacity", "Audacity");
  ASSERT_TRUE(audacity.ok());
  const fs::path dir = fs::temp_directory_path() / ("sonvex_daw_foreign_pipe_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "region.wav") << "RIFF";
  std::ofstream{dir / "to"};
  ASSERT_EQ(::mkfifo((dir / "from").c_str(), 0600), 0);
  auto options = fast();
  options.pipe = {(dir / "to").string(), (dir / "from").string()};
  auto r = insert_into_daw({(dir / "region.wav").string()}, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "insert failed: " + (dir / "to").string() +
                           " is not Audacity's scripting pipe (not a pipe made by this user), so nothing was sent");
  EXPECT_EQ(fs::file_size(dir / "to"), 0u);
  audacity.collect(200ms);
  EXPECT_TRUE(audacity.keys.empty());
  fs::remove_all(dir);
}

// A window manager of the test's own on the private display: it publishes a stacking list and an
// active window of its choosing, and focuses whatever window an EWMH activation request names.
class FakeWindowManager {
 public:
  FakeWindowManager(const std::string& display, const std::vector<Window>& stacking, Window active,
                    bool grants_focus = true) {
    d_ = XOpenDisplay(display.c_str());
    const Window root = DefaultRootWindow(d_);
    active_ = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    const Atom list = XInternAtom(d_, "_NET_CLIENT_LIST_STACKING", False);
    Atom supported[] = {active_, list};
    XChangeProperty(d_, root, XInternAtom(d_, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(supported), 2);
    std::vector<unsigned long> ids(stacking.begin(), stacking.end());
    XChangeProperty(d_, root, list, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(ids.data()),
                    static_cast<int>(ids.size()));
    unsigned long a = active;
    XChangeProperty(d_, root, active_, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&a), 1);
    XSelectInput(d_, root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(d_, False);
    thread_ = std::thread([this, grants_focus] {
      while (!stop_) {
        while (XPending(d_)) {
          XEvent ev;
          XNextEvent(d_, &ev);
          if (ev.type == ClientMessage && ev.xclient.message_type == active_) {
            requested = ev.xclient.window;
            if (grants_focus) XSetInputFocus(d_, ev.xclient.window, RevertToParent, CurrentTime);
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

// With a window manager, its stacking list decides (not the order the windows were made in) and
// the activation goes through it.
TEST_F(DawInsert, WindowManagerStackingAndActivation) {
  platform_test::StandInWindow qtractor(display_.name(), "qtractor", "Qtractor");
  platform_test::StandInWindow ardour(display_.name(), "ardour", "Ardour");
  platform_test::StandInWindow ours(display_.name(), "sonvex-ornit", "Sonvex-ornit");
  ASSERT_TRUE(qtractor.ok() && ardour.ok() && ours.ok());
  {
    FakeWindowManager wm(display_.name(), {ardour.id(), qtractor.id(), ours.id()}, ours.id());
    auto r = insert_into_daw({}, fast());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->daw, "Qtractor");
    EXPECT_EQ(wm.requested.load(), qtractor.id());
    qtractor.collect(300ms);
    EXPECT_TRUE(qtractor.got_paste());
  }
  FakeWindowManager wm(display_.name(), {qtractor.id(), ardour.id(), ours.id()}, ours.id());
  auto r = insert_into_daw({}, fast());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "DRAG_ONLY: Ardour");
  EXPECT_EQ(wm.requested.load(), 0u);
  ardour.collect(200ms);
  EXPECT_TRUE(ardour.keys.empty());
}

// A window manager that keeps the focus where it is (focus-stealing prevention): the paste key
// would land in whatever has the focus, so nothing is typed.
TEST_F(DawInsert, NoKeyIsTypedWhenTheDawDoesNotGetTheFocus) {
  platform_test::StandInWindow qtractor(display_.name(), "qtractor", "Qtractor");
  platform_test::StandInWindow ours(display_.name(), "sonvex-ornit", "Sonvex-ornit");
  ASSERT_TRUE(qtractor.ok() && ours.ok());
  ours.focus();
  FakeWindowManager wm(display_.name(), {qtractor.id(), ours.id()}, ours.id(), false);
  auto r = insert_into_daw({}, fast());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "insert failed: Qtractor did not take the keyboard focus, so nothing was typed");
  qtractor.collect(100ms);
  ours.collect(100ms);
  EXPECT_TRUE(qtractor.keys.empty());
  EXPECT_TRUE(ours.keys.empty());
}

TEST(DawInsertWithoutX11, NoDisplayIsTheNoAccessibilityOutcome) {
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  ::setenv("DISPLAY", ":65000", 1);  // nothing listens there
  auto r = insert_into_daw({}, fast());
  if (saved.empty()) ::unsetenv("DISPLAY");
  else ::setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "NO_ACCESSIBILITY");
}

}  // namespace
}  // namespace platform::daw
