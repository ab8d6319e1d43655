// The real window on a display of its own, with a page that moves at every frame as playback's
// cursor does. Without a window manager its painted frames make no X round trip: each would wait
// behind the window's own drawing and hold up the main loop (pointer releases, the page's
// commands). Where the window manager announces frame-drawn messages, GTK's frame sync stays on:
// a painted frame waits for the window manager's message.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>

#include "platform/web_shell.h"
#include "window_test.h"

namespace {

// Set by the test's own frame clock handlers around each paint of the window; GDK's handlers of
// the same signals run inside that span.
std::atomic<bool> painting{false};
std::atomic<int> round_trips_while_painting{0};
std::thread::id main_thread;

}  // namespace

// Every property read of this process passes here; GDK's question about the window manager is one.
extern "C" int XGetWindowProperty(Display* display, Window window, Atom property, long offset, long length,
                                  Bool remove, Atom wanted, Atom* type, int* format, unsigned long* items,
                                  unsigned long* after, unsigned char** data) {
    using Read = int (*)(Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*, unsigned long*, unsigned long*,
                         unsigned char**);
    static const auto real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "XGetWindowProperty"));
    if (painting.load() && std::this_thread::get_id() == main_thread) ++round_trips_while_painting;
    return real(display, window, property, offset, length, remove, wanted, type, format, items, after, data);
}

namespace {

const char* kMovingPage = R"HTML(<!doctype html><html><body><span id="t"></span><script>
var told = false;
function frame(now) {
  document.getElementById("t").textContent = now.toFixed(1);
  if (!told) { told = true; window.__SONVEX_IPC__.invoke("moving", {}); }
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
</script></body></html>)HTML";

// What a window manager that syncs frames puts on the root window: its check window and the
// frame-drawn message among what it supports. Nothing sends those messages here.
void announce_frame_drawing_window_manager() {
    Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    const Window root = DefaultRootWindow(d);
    Window check = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
    const Atom check_atom = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    for (Window on : {root, check}) {
        XChangeProperty(d, on, check_atom, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
    }
    Atom supported[] = {check_atom, XInternAtom(d, "_NET_WM_FRAME_DRAWN", False)};
    XChangeProperty(d, root, XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(supported), 2);
    XSync(d, False);
}

struct Painted {
    int wanted = 0;
    bool counting = false;
    int frames = 0;
    int awaiting_window_manager = 0;
};

// Shows the moving page and counts the window's painted frames (from the page's first moving frame
// on, or from the start) until `wanted` of them, or until one waits for the window manager: frame
// sync holds the window's frames until its message comes.
Painted paint_moving_page(int wanted, bool from_the_start) {
    platform::WebShellConfig cfg;
    cfg.title = "Frame Sync Test";
    cfg.width = 400;
    cfg.height = 300;
    cfg.start_url = "sonvex://localhost/index.html";
    Painted painted;
    painted.wanted = wanted;
    painted.counting = from_the_start;
    platform::WebShell shell(cfg, platform_test::page_handlers(kMovingPage, [&](const std::string& path, const std::string&) {
        if (path == "/__ipc/moving") painted.counting = true;
    }));
    GtkWidget* toplevel = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
        if (t && std::string(t) == cfg.title) toplevel = GTK_WIDGET(w->data);
    }
    g_list_free(all);
    if (!toplevel || !gtk_widget_get_frame_clock(toplevel)) return painted;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(toplevel);
    main_thread = std::this_thread::get_id();
    const gulong before = g_signal_connect(clock, "before-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer) {
        painting = true;
    }), nullptr);
    const gulong after = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer data) {
        painting = false;
        auto* p = static_cast<Painted*>(data);
        if (!p->counting || p->frames >= p->wanted || p->awaiting_window_manager > 0) return;
        ++p->frames;
        // GDK's own handler ran first: a frame it left incomplete waits for the window manager.
        GdkFrameTimings* timings = gdk_frame_clock_get_current_timings(c);
        if (timings && !gdk_frame_timings_get_complete(timings)) ++p->awaiting_window_manager;
        if (p->frames == p->wanted || p->awaiting_window_manager > 0) gtk_main_quit();
    }), &painted);
    platform_test::run_page_for_at_most_30s(shell);
    g_signal_handler_disconnect(clock, before);
    g_signal_handler_disconnect(clock, after);
    painting = false;
    return painted;
}

struct DisplayCase {
    const char* name;
    bool frame_drawing_window_manager;
};

void PrintTo(const DisplayCase& c, std::ostream* out) { *out << c.name; }

class WindowFrameSync : public platform_test::OwnDisplayWindowTest,
                        public ::testing::WithParamInterface<DisplayCase> {};

// Without a window manager GDK would ask the X server at every frame; with one it keeps its answer,
// and the first painted frame already waits for its message.
TEST_P(WindowFrameSync, AMovingPageIsPaintedWithoutRoundTripsAndFramesWaitOnlyForAWindowManagerThatSyncsThem) {
    const bool synced = GetParam().frame_drawing_window_manager;
    if (synced) announce_frame_drawing_window_manager();
    round_trips_while_painting = 0;
    const Painted painted = paint_moving_page(20, synced);
    ASSERT_EQ(painted.frames, synced ? 1 : 20) << "frames painted within 30 s";
    EXPECT_EQ(round_trips_while_painting.load(), 0) << "X property reads made while painting";
    EXPECT_EQ(painted.awaiting_window_manager, synced ? 1 : 0) << "painted frames waiting for the window manager";
}

INSTANTIATE_TEST_SUITE_P(Displays, WindowFrameSync,
                         ::testing::Values(DisplayCase{"NoWindowManager", false},
                                           DisplayCase{"FrameDrawingWindowManager", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
