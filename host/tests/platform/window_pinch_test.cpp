// A touchpad pinch over the real window on a display of its own reaches the page as "window:pinch"
// events, at the pinch's place in page pixels.
#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/web_shell.h"
#include "window_test.h"

namespace {

// Events are gathered in order and sent back in one "pinched" command once the "end" phase
// arrives. "ready" goes out only after listen() has resolved, so no pinch is sent before the page
// can hear it.
const char* kPage = R"HTML(<!doctype html><html><body style="margin:0"><script>
var got = [];
var ipc = window.__SONVEX_IPC__;
ipc.listen("window:pinch", function (e) {
  got.push(e.payload);
  if (e.payload.phase === "end")
    ipc.invoke("pinched", {got: got});
}).then(function () { ipc.invoke("ready", {}); });
</script></body></html>)HTML";

// The desktop sends a pinch where the pointer is: the pointer goes over the window first.
void pointer_to(int x, int y) {
    Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    // Screen coordinates, which match the view's because the test moves its window to the screen's
    // corner.
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XFlush(d);
}

// What the desktop sends for a touchpad pinch, at (x, y) of the web view's window.
void pinch(GtkWidget* view, GdkTouchpadGesturePhase phase, double scale, double x, double y) {
    GdkEvent* event = gdk_event_new(GDK_TOUCHPAD_PINCH);
    GdkWindow* window = gtk_widget_get_window(view);
    // gdk_event_free drops a reference to the event's window, so the event needs one of its own;
    // without it the view's window would lose a reference at every pinch.
    event->touchpad_pinch.window = GDK_WINDOW(g_object_ref(window));
    event->touchpad_pinch.send_event = TRUE;
    event->touchpad_pinch.time = GDK_CURRENT_TIME;
    event->touchpad_pinch.phase = static_cast<gint8>(phase);
    event->touchpad_pinch.n_fingers = 2;
    event->touchpad_pinch.x = x;
    event->touchpad_pinch.y = y;
    event->touchpad_pinch.scale = scale;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

}  // namespace

class WindowPinch : public platform_test::OwnDisplayWindowTest {};

TEST_F(WindowPinch, ATouchpadPinchReachesThePageWhereItHappens) {
    platform::WebShellConfig cfg = platform_test::window_config("Pinch Test");
    bool ready = false;
    // Stays null if the page never answers; contains() is then false and the test fails with its
    // message.
    nlohmann::json pinched;
    platform::WebShell shell(cfg, platform_test::page_handlers(kPage, [&](const std::string& path, const std::string& body) {
        if (path == "/__ipc/ready") ready = true;
        if (path == "/__ipc/pinched") {
            pinched = nlohmann::json::parse(body);
            gtk_main_quit();
        }
    }));
    GtkWidget* view = platform_test::view_in_corner("Pinch Test");
    ASSERT_NE(view, nullptr);

    struct Run {
        GtkWidget* view;
        bool* ready;
        bool pointed = false;
        bool sent = false;
    } run{view, &ready};
    // One step a tick: wait for the page, move the pointer, then pinch. Returning to the main loop
    // after the move gives GTK 100 ms to take it in before the first pinch event.
    guint sender = g_timeout_add(100, [](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        if (!*r->ready) return G_SOURCE_CONTINUE;
        if (!r->pointed) {
            pointer_to(120, 80);
            r->pointed = true;
            return G_SOURCE_CONTINUE;
        }
        // Scale counts from the start of the pinch, not from the event before: 1.0, 1.3, 1.6, and
        // the end repeats the last update's scale and place.
        pinch(r->view, GDK_TOUCHPAD_GESTURE_PHASE_BEGIN, 1.0, 120, 80);
        pinch(r->view, GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 1.3, 121, 80);
        pinch(r->view, GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 1.6, 122, 81);
        pinch(r->view, GDK_TOUCHPAD_GESTURE_PHASE_END, 1.6, 122, 81);
        r->sent = true;
        return G_SOURCE_REMOVE;
    }, &run);
    platform_test::run_page_for_at_most_30s(shell);
    // After sending, the source has removed itself and its id is no longer valid. Otherwise it
    // still points at `run` on this stack and has to go.
    if (!run.sent) g_source_remove(sender);

    ASSERT_TRUE(pinched.contains("got")) << "no pinch reached the page";
    const nlohmann::json expected = nlohmann::json::parse(R"([
        {"phase": "begin", "scale": 1.0, "x": 120, "y": 80},
        {"phase": "update", "scale": 1.3, "x": 121, "y": 80},
        {"phase": "update", "scale": 1.6, "x": 122, "y": 81},
        {"phase": "end", "scale": 1.6, "x": 122, "y": 81}])");
    // Compares order, count and values. JavaScript writes 1.0 as 1, which still matches, since the
    // JSON library compares integers and floats by value.
    EXPECT_EQ(pinched["got"], expected);
}
