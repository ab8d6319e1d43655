// Files leaving and entering the real window on a private display, driven by a synthetic pointer
// (XTest): a drag out of the window lands on another window as a text/uri-list (and the press after
// it still reaches the page), and files dropped on the page from another window reach the page as
// "window:file-drop" events.
#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/web_shell.h"
#include "window_test.h"

namespace {

const char* kPage = R"HTML(<!doctype html><html><body style="margin:0"><script>
var got = [];
var ipc = window.__SONVEX_IPC__;
ipc.listen("window:file-drop", function (e) {
  got.push(e.payload);
  if (e.payload.type === "drop") ipc.invoke("dropped", {got: got});
}).then(function () { ipc.invoke("ready", {}); });
</script></body></html>)HTML";

constexpr int kShellW = 400, kShellH = 300;

Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

void pointer_to(int x, int y) {
    XTestFakeMotionEvent(xdisplay(), -1, x, y, CurrentTime);
    XFlush(xdisplay());
}

void button(bool down) {
    XTestFakeButtonEvent(xdisplay(), 1, down ? True : False, CurrentTime);
    XFlush(xdisplay());
}

GtkWidget* toplevel_titled(const char* title) {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
        if (t && std::string(t) == title) found = GTK_WIDGET(w->data);
    }
    g_list_free(all);
    return found;
}

GtkWidget* side_window(const char* title, int x, int y) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), title);
    gtk_window_set_default_size(GTK_WINDOW(w), 300, 300);
    gtk_window_move(GTK_WINDOW(w), x, y);
    gtk_widget_show_all(w);
    return w;
}

void on_target_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer out) {
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** u = uris; *u; ++u) static_cast<std::vector<std::string>*>(out)->push_back(*u);
        g_strfreev(uris);
    }
}

void on_source_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    const gchar* uris[] = {"file:///tmp/dropped%20in.wav", "https://example.org/x.wav", nullptr};
    gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}

// Runs each step on the main loop, `gap_ms` apart.
struct Script {
    std::vector<std::function<void()>> steps;
    std::size_t next = 0;
    bool finished = false;  // the timer has removed itself

    static gboolean tick(gpointer self) {
        auto* s = static_cast<Script*>(self);
        if (s->next >= s->steps.size()) {
            s->finished = true;
            return G_SOURCE_REMOVE;
        }
        s->steps[s->next++]();
        return G_SOURCE_CONTINUE;
    }
    void glide(int x0, int y0, int x1, int y1) {
        for (int i = 1; i <= 8; ++i) {
            steps.push_back([=] { pointer_to(x0 + (x1 - x0) * i / 8, y0 + (y1 - y0) * i / 8); });
        }
    }
};

using platform_test::page_handlers;

// A window at (x, 0) that takes dropped file lists into `landed`.
GtkWidget* drop_target(const char* title, int x, std::vector<std::string>* landed) {
    GtkWidget* target = side_window(title, x, 0);
    gtk_drag_dest_set(target, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(target);
    g_signal_connect(target, "drag-data-received", G_CALLBACK(&on_target_received), landed);
    return target;
}

// Loads the page and runs the main loop through the script (a step every 120 ms), for 30 s at most.
void run_script(platform::WebShell& shell, Script& script) {
    guint stepper = g_timeout_add(120, &Script::tick, &script);
    platform_test::run_page_for_at_most_30s(shell);
    if (!script.finished) g_source_remove(stepper);
}

}  // namespace

class WindowDrag : public platform_test::OwnDisplayWindowTest {};

TEST_F(WindowDrag, FilesLeaveAndEnterTheWindowAsUriLists) {
    platform::WebShellConfig cfg{"Drag Test", kShellW, kShellH, 200, 150, "sonvex://localhost/index.html", "test",
                                 "1.0.0", false};
    bool ready = false;
    nlohmann::json dropped_in;
    std::vector<std::string> told_first;  // what the program heard before the page did
    auto handlers = page_handlers(kPage, [&](const std::string& path, const std::string& body) {
        if (path == "/__ipc/ready") ready = true;
        if (path == "/__ipc/dropped") {
            dropped_in = nlohmann::json::parse(body);
            EXPECT_EQ(told_first, std::vector<std::string>{"/tmp/dropped in.wav"});
            gtk_main_quit();
        }
    });
    handlers.files_dropped = [&](const std::vector<std::string>& paths) { told_first = paths; };
    platform::WebShell shell(cfg, std::move(handlers));
    GtkWidget* shell_window = toplevel_titled("Drag Test");
    ASSERT_NE(shell_window, nullptr);
    gtk_window_move(GTK_WINDOW(shell_window), 0, 0);

    // A drop target beside the window that takes file lists.
    std::vector<std::string> landed;
    GtkWidget* target = drop_target("Drop Target", 600, &landed);

    // A drag source below it that offers one file.
    GtkWidget* source = side_window("Drag Source", 600, 400);
    gtk_drag_source_set(source, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_add_uri_targets(source);
    g_signal_connect(source, "drag-data-get", G_CALLBACK(&on_source_get), nullptr);

    std::optional<bool> out_outcome;
    bool out_started = false;
    std::string out_error;
    Script script;
    script.steps.push_back([] {});  // let the windows map
    script.steps.push_back([&] {
        if (!ready) script.next--;  // wait for the page's listener
    });
    // Drag out: press over the page, start the drag, glide onto the target, release.
    script.steps.push_back([] { pointer_to(200, 150); });
    script.steps.push_back([] { button(true); });
    script.steps.push_back([&] {
        out_started = shell.start_file_drag({"/tmp/out one.wav"}, "", [&](bool dropped) { out_outcome = dropped; },
                                            &out_error);
    });
    script.glide(200, 150, 750, 150);
    script.steps.push_back([] { button(false); });
    script.steps.push_back([] {});
    // Drop in: press on the source, glide onto the page, release.
    script.steps.push_back([] { pointer_to(750, 550); });
    script.steps.push_back([] { button(true); });
    script.glide(750, 550, 200, 150);
    script.steps.push_back([] { pointer_to(210, 160); });
    script.steps.push_back([] { button(false); });

    run_script(shell, script);
    gtk_widget_destroy(target);
    gtk_widget_destroy(source);

    EXPECT_TRUE(out_started) << out_error;
    EXPECT_EQ(out_outcome, std::optional<bool>(true));
    EXPECT_EQ(landed, std::vector<std::string>{"file:///tmp/out%20one.wav"});

    ASSERT_TRUE(dropped_in.contains("got")) << "no drop reached the page";
    const auto& got = dropped_in["got"];
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front()["type"], "enter");
    const auto& drop = got.back();
    EXPECT_EQ(drop["type"], "drop");
    EXPECT_EQ(drop["paths"], nlohmann::json::array({"/tmp/dropped in.wav"}));
    double x = drop["position"]["x"], y = drop["position"]["y"];
    EXPECT_GT(x, 150.0);
    EXPECT_LT(x, 260.0);
    EXPECT_GT(y, 100.0);
    EXPECT_LT(y, 210.0);
    for (std::size_t i = 1; i + 1 < got.size(); ++i) EXPECT_EQ(got[i]["type"], "over") << got[i];
}

namespace {

// Counts the presses the page hears and tells the test after each one.
const char* kPressPage = R"HTML(<!doctype html><html><body style="margin:0;height:100vh"><script>
var downs = 0;
var ipc = window.__SONVEX_IPC__;
document.addEventListener("pointerdown", function (e) {
  if (e.isTrusted) ipc.invoke("down", {n: ++downs});
}, true);
ipc.invoke("ready", {});
</script></body></html>)HTML";

}  // namespace

// A drag out takes the button's release away from the web view; the press after it must still
// reach the page as a press, or every other drag out would fail.
TEST_F(WindowDrag, EveryPressAfterADragOutReachesThePage) {
    platform::WebShellConfig cfg;
    cfg.title = "Press Test";
    cfg.width = kShellW;
    cfg.height = kShellH;
    cfg.start_url = "sonvex://localhost/index.html";
    bool ready = false;
    int downs = 0;
    platform::WebShell shell(cfg, page_handlers(kPressPage, [&](const std::string& path, const std::string& body) {
        if (path == "/__ipc/ready") ready = true;
        if (path == "/__ipc/down") downs = nlohmann::json::parse(body)["n"].get<int>();
    }));
    GtkWidget* shell_window = toplevel_titled("Press Test");
    ASSERT_NE(shell_window, nullptr);
    gtk_window_move(GTK_WINDOW(shell_window), 0, 0);

    std::vector<std::string> landed;
    GtkWidget* target = drop_target("Press Drop Target", 600, &landed);

    constexpr int kDrags = 3;
    std::string error;
    std::vector<bool> started;
    std::vector<int> downs_at_drag;
    int outcomes = 0;
    Script script;
    script.steps.push_back([] {});
    script.steps.push_back([&] {
        if (!ready) script.next--;
    });
    int waited = 0;
    for (int i = 0; i < kDrags; ++i) {
        script.steps.push_back([] { pointer_to(200, 150); });
        script.steps.push_back([] { button(true); });
        // The press reaches the page (given a few seconds on a busy machine; one that never
        // arrives is what the test looks for).
        script.steps.push_back([&, i] {
            if (downs <= i && ++waited < 25) script.next--;
            else waited = 0;
        });
        script.steps.push_back([&] {
            downs_at_drag.push_back(downs);
            started.push_back(shell.start_file_drag({"/tmp/again.wav"}, "", [&](bool) { ++outcomes; }, &error));
        });
        script.glide(200, 150, 750, 150);
        script.steps.push_back([] { button(false); });
        script.steps.push_back([] {});
    }
    script.steps.push_back([] { gtk_main_quit(); });

    run_script(shell, script);
    gtk_widget_destroy(target);

    EXPECT_EQ(started, std::vector<bool>(kDrags, true)) << error;
    EXPECT_EQ(downs_at_drag, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(outcomes, kDrags);
    EXPECT_EQ(landed.size(), static_cast<std::size_t>(kDrags));
}
