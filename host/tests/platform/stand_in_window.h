// A tiny X11 window of the test's own, with a chosen WM_CLASS, that records the keys it gets:
// the stand-in for a running DAW.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace platform_test {

struct KeySeen {
  KeySym sym;
  unsigned int state;
};

class StandInWindow {
 public:
  StandInWindow(const std::string& display, const std::string& res_name, const std::string& res_class) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 10, 10, 120, 80, 0, 0, 0);
    XClassHint hint{const_cast<char*>(res_name.c_str()), const_cast<char*>(res_class.c_str())};
    XSetClassHint(d_, w_, &hint);
    XSelectInput(d_, w_, KeyPressMask | FocusChangeMask | StructureNotifyMask);
    XMapWindow(d_, w_);
    // Wait until it is mapped, so it counts as a visible window.
    for (XEvent ev;;) {
      XNextEvent(d_, &ev);
      if (ev.type == MapNotify) break;
    }
  }
  ~StandInWindow() {
    if (d_) XCloseDisplay(d_);
  }
  StandInWindow(const StandInWindow&) = delete;
  StandInWindow& operator=(const StandInWindow&) = delete;

  bool ok() const { return d_ != nullptr; }
  Window id() const { return w_; }

  // Takes the focus itself (to show that a refused insert types nothing into it).
  void focus() {
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }

  // Puts it on top of its siblings (what a click does under most window managers).
  void raise() {
    XRaiseWindow(d_, w_);
    XSync(d_, False);
  }

  // Collects what arrives for `wait`; answers whether it was focused and the keys pressed.
  void collect(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == FocusIn) focused = true;
        if (ev.type == KeyPress) keys.push_back({XLookupKeysym(&ev.xkey, 0), ev.xkey.state});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  bool got_paste() const {
    for (const auto& k : keys)
      if (k.sym == XK_v && (k.state & ControlMask)) return true;
    return false;
  }

  bool focused = false;
  std::vector<KeySeen> keys;

 private:
  Display* d_ = nullptr;
  Window w_ = 0;
};

}  // namespace platform_test
