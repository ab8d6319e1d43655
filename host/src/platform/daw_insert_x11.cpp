#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/daw_insert.h"
#include "platform/daw_targets.h"

namespace platform::daw {
namespace {

// X errors about windows that vanish while we look at them must not end the program. The
// handler is process-wide, so it is set only around our own X calls.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

class ScopedErrorHandler {
 public:
  ScopedErrorHandler() : previous_(XSetErrorHandler(ignore_x_error)) {}
  ~ScopedErrorHandler() { XSetErrorHandler(previous_); }

 private:
  int (*previous_)(Display*, XErrorEvent*);
};

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

std::vector<Window> window_property(Display* d, Window w, Atom prop) {
  std::vector<Window> out;
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 1 << 16, False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
      data && type == XA_WINDOW && format == 32) {
    const auto* ids = reinterpret_cast<const unsigned long*>(data);
    out.assign(ids, ids + n);
  }
  if (data) XFree(data);
  return out;
}

bool supports(Display* d, Window root, Atom feature) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(d, root, XInternAtom(d, "_NET_SUPPORTED", False), 0, 1 << 16, False, XA_ATOM, &type,
                         &format, &n, &after, &data) == Success &&
      data && format == 32) {
    const auto* atoms = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < n; ++i) found = found || atoms[i] == feature;
  }
  if (data) XFree(data);
  return found;
}

bool class_of(Display* d, Window w, WindowInfo& info) {
  XClassHint hint{nullptr, nullptr};
  if (!XGetClassHint(d, w, &hint)) return false;
  info.id = w;
  info.res_name = hint.res_name ? hint.res_name : "";
  info.res_class = hint.res_class ? hint.res_class : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return true;
}

bool viewable(Display* d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

Window active_window(Display* d, Window root) {
  const auto active = window_property(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False));
  return active.empty() ? 0 : active.front();
}

// Every top-level client, bottom to top: the window manager's stacking list when it keeps one;
// otherwise the root's children, which XQueryTree gives in stacking order (a child of a frame
// stands for its frame).
std::vector<WindowInfo> stacked_windows(Display* d, Window root) {
  std::vector<WindowInfo> out;
  auto clients = window_property(d, root, XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False));
  if (clients.empty()) clients = window_property(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False));
  if (!clients.empty()) {
    for (Window w : clients) {
      WindowInfo info;
      if (class_of(d, w, info)) out.push_back(std::move(info));
    }
    return out;
  }
  Window r = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &r, &parent, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    const Window top = children[i];
    if (!viewable(d, top)) continue;
    WindowInfo info;
    if (class_of(d, top, info)) {
      out.push_back(std::move(info));
      continue;
    }
    Window r2 = 0, p2 = 0, *inner = nullptr;
    unsigned int m = 0;
    if (XQueryTree(d, top, &r2, &p2, &inner, &m)) {
      for (unsigned int k = 0; k < m; ++k) {
        WindowInfo in;
        if (class_of(d, inner[k], in)) out.push_back(std::move(in));
      }
      if (inner) XFree(inner);
    }
  }
  if (children) XFree(children);
  return out;
}

void activate(Display* d, Window root, Window w) {
  const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  if (supports(d, root, active)) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = active;
    ev.xclient.format = 32;
    // A request the user made (as a taskbar's): window managers that prevent focus stealing
    // would otherwise only mark the window.
    ev.xclient.data.l[0] = 2;
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  } else {
    // No window manager to ask: raise and focus it ourselves.
    XMapRaised(d, w);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
  }
  XSync(d, False);
}

// Whether the keyboard focus is in `target` (the window or one of its children), waiting up to
// `wait` for the window manager to move it there.
bool focus_reached(Display* d, Window target, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    for (Window w = focus; w != None && w != PointerRoot;) {
      if (w == target) return true;
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(d, w, &root, &parent, &children, &n)) break;
      if (children) XFree(children);
      if (parent == root) break;
      w = parent;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::expected<void, std::string> type_paste(Display* d) {
  const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
  const KeyCode v = XKeysymToKeycode(d, XK_v);
  if (ctrl == 0 || v == 0) return std::unexpected(std::string("KEYSTROKE_FAILED: the keyboard map has no Control or V key"));
  const bool sent = XTestFakeKeyEvent(d, ctrl, True, CurrentTime) && XTestFakeKeyEvent(d, v, True, CurrentTime) &&
                    XTestFakeKeyEvent(d, v, False, CurrentTime) && XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
  XSync(d, False);
  if (!sent) {
    // Never leave Control held down.
    XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
    XSync(d, False);
    return std::unexpected(std::string("KEYSTROKE_FAILED: the display refused the synthetic key events"));
  }
  return {};
}

}  // namespace

std::string outcome_for(std::string_view code, std::string_view daw) {
  return std::string(code) + ": " + std::string(daw);
}

std::expected<Inserted, std::string> insert_into_daw(const std::vector<std::string>& files,
                                                     const InsertOptions& options) {
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return std::unexpected(std::string(kNoAccessibility));
  Display* d = display.get();
  const Window root = DefaultRootWindow(d);
  std::optional<DawTarget> target;
  {
    ScopedErrorHandler quiet;
    target = daw_used_last(stacked_windows(d, root), active_window(d, root));
  }
  if (!target) return std::unexpected(std::string(kNoDaw));
  const std::string name(target->daw->name);

  switch (target->daw->route) {
    case InsertRoute::DragOnly:
      // Its paste key would paste its own clipboard into the user's session: type nothing.
      return std::unexpected(outcome_for(kDragOnly, name));

    case InsertRoute::ScriptPipe: {
      if (files.empty()) return std::unexpected(std::string("insert failed: the clipboard holds no sound of ours"));
      auto imported = script_pipe::import_at_cursor(options.pipe, files, options.pipe_times);
      if (!imported) {
        if (!imported.error().listening) return std::unexpected(outcome_for(kScriptPipeOff, name));
        return std::unexpected("insert failed: " + imported.error().text);
      }
      // Show the user where the sound went; no key is typed.
      ScopedErrorHandler quiet;
      activate(d, root, target->window.id);
      return Inserted{name, false};
    }

    case InsertRoute::PasteThenClick: {
      ScopedErrorHandler quiet;
      int event_base = 0, error_base = 0, major = 0, minor = 0;
      if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor))
        return std::unexpected(std::string(kNoAccessibility));
      activate(d, root, target->window.id);
      // The keys go wherever the focus is: never type unless the DAW has it.
      if (!focus_reached(d, target->window.id, std::chrono::milliseconds(1000)))
        return std::unexpected("insert failed: " + name + " did not take the keyboard focus, so nothing was typed");
      std::this_thread::sleep_for(options.settle);
      if (auto typed = type_paste(d); !typed) return std::unexpected("insert failed: " + typed.error());
      return Inserted{name, true};
    }
  }
  return std::unexpected(std::string("insert failed: unknown route"));
}

}  // namespace platform::daw
