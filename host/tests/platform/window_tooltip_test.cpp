// The page's tooltip comes back under a resting pointer after a key hid it, whenever the pointer
// moved afterwards: also when that move comes just before GTK 3 gives up its hidden tooltip, which
// once cancelled the tooltip the move had asked for until the pointer moved again. And it goes
// when a dialog of ours opens, until the dialog has closed.
#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/web_shell.h"
#include "window_test.h"

namespace {

// The page handles every key itself, as ours does the keys it knows, so the web view hands none
// back to GTK.
const char* kPage = R"HTML(<!doctype html><html><body style="margin:0">
<div title="Add to Favorites (F)" style="position:absolute; left:40px; top:40px; width:120px; height:60px; background:#445"></div>
<script>
document.addEventListener("keydown", function (e) { e.preventDefault(); });
window.__SONVEX_IPC__.invoke("ready", {});
</script></body></html>)HTML";

// Whether GTK shows a tooltip window now.
bool tooltip_shown() {
    bool shown = false;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next) {
        if (gtk_window_get_type_hint(GTK_WINDOW(w->data)) == GDK_WINDOW_TYPE_HINT_TOOLTIP &&
            gtk_widget_get_mapped(GTK_WIDGET(w->data)))
            shown = true;
    }
    g_list_free(all);
    return shown;
}

GdkSeat* seat() { return gdk_display_get_default_seat(gdk_display_get_default()); }

// The real pointer, so GTK finds it over the page when it places the tooltip.
void pointer_to(GtkWidget* view, int x, int y) {
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(view), &ox, &oy);
    Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XTestFakeMotionEvent(d, -1, ox + x, oy + y, CurrentTime);
    XFlush(d);
}

// A key press and a pointer move delivered the way GTK delivers them from the display; sent
// straight to GTK so that nothing else runs between them.
void press_key(GtkWidget* window, guint keyval) {
    GdkKeymapKey* keys = nullptr;
    gint n_keys = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gtk_widget_get_display(window)), keyval, &keys, &n_keys);
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.hardware_keycode = n_keys > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    g_free(keys);
    gdk_event_set_device(event, gdk_seat_get_keyboard(seat()));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

void move_pointer_event(GtkWidget* view, int x, int y) {
    GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
    event->motion.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    event->motion.time = static_cast<guint32>(g_get_monotonic_time() / 1000);
    event->motion.x = x;
    event->motion.y = y;
    gdk_window_get_root_coords(event->motion.window, x, y, &x, &y);
    event->motion.x_root = x;
    event->motion.y_root = y;
    gdk_event_set_device(event, gdk_seat_get_pointer(seat()));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

}  // namespace

class WindowTooltip : public platform_test::OwnDisplayWindowTest {};

// A key hides the tooltip and GTK keeps the hidden one for half a second, so that a tooltip nearby
// shows at once. A pointer move 0.47 s later asks for the tooltip again; its short delay ends after
// those half a second. A key right after the move takes the asking back, as GTK's keys do.
TEST_F(WindowTooltip, ComesBackAfterAKeyWhenThePointerMovedJustBeforeGtkGaveUpTheHiddenOne) {
    struct Round {
        const char* what;
        bool key_after_move;
        bool comes_back;
        int wait_s;  // how long the answer is looked for
    };
    static const Round kRounds[] = {
        {"a key, then a move 0.47 s later", false, true, 10},
        {"a key, a move 0.47 s later, then a key", true, false, 3},
    };

    platform::WebShellConfig cfg = platform_test::window_config("Tooltip Test");
    bool ready = false;
    platform::WebShell shell(cfg, platform_test::ready_page(kPage, &ready));
    GtkWidget* view = platform_test::view_in_corner("Tooltip Test");
    ASSERT_NE(view, nullptr);

    enum class Step { Load, Point, Shown, Answer, Done };
    struct Seen {
        bool hidden_by_key = false;
        bool shown_again = false;
    };
    struct Run {
        GtkWidget* view;
        bool* ready;
        Step step = Step::Load;
        std::size_t round = 0;
        bool first_shown = false;
        Seen seen[std::size(kRounds)];
        std::chrono::steady_clock::time_point moved;
    } run{view, &ready};
    guint ticker = g_timeout_add(50, [](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        switch (r->step) {
            case Step::Load:
                if (*r->ready) r->step = Step::Point;
                return G_SOURCE_CONTINUE;
            case Step::Point:
                pointer_to(r->view, 100, 70);
                r->step = Step::Shown;
                return G_SOURCE_CONTINUE;
            case Step::Shown: {
                if (!tooltip_shown()) return G_SOURCE_CONTINUE;
                r->first_shown = true;
                const Round& round = kRounds[r->round];
                GtkWidget* window = gtk_widget_get_toplevel(r->view);
                press_key(window, GDK_KEY_f);
                r->seen[r->round].hidden_by_key = !tooltip_shown();
                g_usleep(470 * 1000);
                move_pointer_event(r->view, 100 + static_cast<int>(r->round) + 1, 70);
                if (round.key_after_move) press_key(window, GDK_KEY_f);
                r->moved = std::chrono::steady_clock::now();
                r->step = Step::Answer;
                return G_SOURCE_CONTINUE;
            }
            case Step::Answer: {
                const Round& round = kRounds[r->round];
                const bool shown = tooltip_shown();
                r->seen[r->round].shown_again = shown;
                if (!shown && std::chrono::steady_clock::now() - r->moved < std::chrono::seconds(round.wait_s))
                    return G_SOURCE_CONTINUE;
                if (++r->round < std::size(kRounds)) {
                    // The next round starts from a shown tooltip: a small move brings it back.
                    if (!shown) pointer_to(r->view, 100, 72);
                    r->step = Step::Shown;
                    return G_SOURCE_CONTINUE;
                }
                r->step = Step::Done;
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            }
            case Step::Done:
                break;
        }
        return G_SOURCE_REMOVE;
    }, &run);
    platform_test::run_page_for_at_most_30s(shell);
    if (run.step != Step::Done) g_source_remove(ticker);

    ASSERT_TRUE(run.first_shown) << "the resting pointer never got the page's tooltip";
    ASSERT_EQ(run.step, Step::Done) << "the rounds did not finish within 30 s";
    for (std::size_t i = 0; i < std::size(kRounds); ++i) {
        EXPECT_TRUE(run.seen[i].hidden_by_key) << kRounds[i].what << ": the key left the tooltip up";
        EXPECT_EQ(run.seen[i].shown_again, kRounds[i].comes_back)
            << kRounds[i].what << ": the tooltip " << (kRounds[i].comes_back ? "did not come back" : "came back")
            << " within " << kRounds[i].wait_s << " s";
    }
}

namespace {

// The chooser the shell opened: GTK's own dialog behind the native one, while it shows.
GtkWidget* open_chooser() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
    g_list_free(all);
    return found;
}

}  // namespace

// The chooser reads GTK's settings and would start a session bus of its own for this display,
// which goes again before the test ends and takes the test down with it: it keeps its settings
// in memory and meets no bus.
class WindowTooltipChooser : public WindowTooltip {
protected:
    void SetUp() override {
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/no-session-bus", 1);
        WindowTooltip::SetUp();
    }
};

// A file chooser that opens while the page's tooltip shows under the resting pointer, with no press
// or key that would have hidden it first (the page opened it), takes the tooltip down; none shows
// while it is open, also when the pointer moves on over the page beside it; once it has closed, a
// pointer move brings the page's tooltip back.
TEST_F(WindowTooltipChooser, GoesWhenAFileChooserOpensAndComesBackOnceItHasClosed) {
    bool ready = false;
    platform::WebShell shell(platform_test::window_config("Tooltip Test"), platform_test::ready_page(kPage, &ready));
    GtkWidget* view = platform_test::view_in_corner("Tooltip Test");
    ASSERT_NE(view, nullptr);

    enum class Step { Load, Point, Shown, Opened, Aside, Closed } step = Step::Load;
    bool first_shown = false, chooser_shown = false, answered = false, back = false;
    bool down_when_open = false;    // no tooltip once the chooser showed
    bool shown_while_open = false;  // one showed while the pointer rested beside the chooser
    int ticks = 0;
    const bool done = platform_test::run_page_steps(shell, [&] {
        switch (step) {
            case Step::Load:
                if (ready) step = Step::Point;
                return true;
            case Step::Point:
                pointer_to(view, 100, 70);
                step = Step::Shown;
                return true;
            case Step::Shown: {
                if (!tooltip_shown()) return true;
                first_shown = true;
                platform::FileChooserRequest request;
                request.directory = true;
                shell.choose_files(request, [&](std::optional<std::vector<std::string>>) { answered = true; });
                step = Step::Opened;
                return true;
            }
            case Step::Opened: {
                GtkWidget* chooser = open_chooser();
                if (!chooser) return true;
                chooser_shown = true;
                down_when_open = !tooltip_shown();
                // Aside, so the pointer rests on the page's titled box beside it, and moves there.
                gtk_window_resize(GTK_WINDOW(chooser), 300, 250);
                gtk_window_move(GTK_WINDOW(chooser), 480, 320);
                pointer_to(view, 110, 72);
                ticks = 0;
                step = Step::Aside;
                return true;
            }
            case Step::Aside:
                // A resting pointer's tooltip shows half a second after it came to rest; watched for 2 s.
                shown_while_open = shown_while_open || tooltip_shown();
                if (++ticks < 40) return true;
                if (GtkWidget* chooser = open_chooser()) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
                ticks = 0;
                step = Step::Closed;
                return true;
            case Step::Closed:
                if (!answered) return true;
                if (ticks == 0) pointer_to(view, 100, 70);
                back = tooltip_shown();
                // Looked for 10 s.
                return !back && ++ticks < 200;
        }
        return false;
    });

    ASSERT_TRUE(first_shown) << "the resting pointer never got the page's tooltip";
    ASSERT_TRUE(chooser_shown) << "the file chooser did not show";
    EXPECT_TRUE(down_when_open) << "the tooltip stayed up over the open chooser";
    EXPECT_FALSE(shown_while_open) << "a tooltip showed while the chooser was open";
    EXPECT_TRUE(answered) << "the chooser's cancel was not answered";
    EXPECT_TRUE(done) << "the steps did not finish within 30 s";
    EXPECT_TRUE(back) << "the page's tooltip did not come back after the chooser closed";
}
