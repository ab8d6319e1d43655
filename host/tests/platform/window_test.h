// What the window tests share: the real window with a synthetic pointer on a display of its own
// (the pointer of a test running beside this one must not move this one's), and the handlers of a
// shell that shows one page.
#pragma once

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/web_painting.h"
#include "platform/web_shell.h"
#include "private_display.h"

namespace platform_test {

// Opens the display for GTK, with the web view painting as the program's would on this machine.
inline bool open_display(std::string* error) {
    (void)platform::apply_painting_choice();
    return platform::init_display(nullptr, nullptr, error);
}

class OwnDisplayWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (display_.name().empty()) GTEST_SKIP() << "Xvfb could not start";
        if (gdk_display_get_default()) GTEST_SKIP() << "GTK already runs on another display in this process; ctest runs each test alone";
        ::setenv("DISPLAY", display_.name().c_str(), 1);
        std::string error;
        ASSERT_TRUE(open_display(&error)) << error;
        if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "the synthetic pointer needs X11";
    }

private:
    PrivateDisplay display_;
};

// The web view of the shell whose window has `title`.
inline GtkWidget* web_view_of(const char* title) {
    GtkWidget* view = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
        if (t && std::string(t) == title) view = gtk_bin_get_child(GTK_BIN(w->data));
    }
    g_list_free(all);
    return view;
}

// A test's window: 400 by 300, showing the start page.
inline platform::WebShellConfig window_config(const char* title) {
    platform::WebShellConfig cfg;
    cfg.title = title;
    cfg.width = 400;
    cfg.height = 300;
    cfg.start_url = "sonvex://localhost/index.html";
    return cfg;
}

// The web view of the window titled `title`, the window moved to the screen's corner, or null.
inline GtkWidget* view_in_corner(const char* title) {
    GtkWidget* view = web_view_of(title);
    if (view) gtk_window_move(GTK_WINDOW(gtk_widget_get_toplevel(view)), 0, 0);
    return view;
}

// The page `html` at the start URL; every command of the page goes to `on_command` and answers null.
inline platform::WebShellHandlers page_handlers(
    const char* html, std::function<void(const std::string& path, const std::string& body)> on_command) {
    platform::WebShellHandlers handlers;
    handlers.serve = [html](const std::string& path) {
        if (path == "/index.html") return platform::SchemeReply{200, "text/html; charset=utf-8", {}, html};
        return platform::SchemeReply{404, "text/plain", {}, "not found"};
    };
    handlers.ipc = [on_command](const std::string& path, std::string body, platform::ReplyFn reply) {
        on_command(path, body);
        reply(platform::SchemeReply{200, "application/json", {{"x-sonvex-answer", "ok"}}, "null"});
    };
    return handlers;
}

// The page `html`, whose "ready" command sets `*ready`.
inline platform::WebShellHandlers ready_page(const char* html, bool* ready) {
    return page_handlers(html, [ready](const std::string& path, const std::string&) {
        if (path == "/__ipc/ready") *ready = true;
    });
}

// Loads the start page and runs the main loop until the test quits it, for 30 s at most.
inline void run_page_for_at_most_30s(platform::WebShell& shell) {
    guint timeout = g_timeout_add_seconds(30, [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
    shell.load_start_page();
    shell.run();
    g_source_remove(timeout);
}

// Loads the start page and calls `step` on the main loop every 50 ms until it answers false, for
// 30 s at most; whether it did.
inline bool run_page_steps(platform::WebShell& shell, std::function<bool()> step) {
    struct Steps {
        std::function<bool()> step;
        bool done = false;
    } steps{std::move(step)};
    guint ticker = g_timeout_add(50, [](gpointer data) -> gboolean {
        auto* s = static_cast<Steps*>(data);
        if (s->step()) return G_SOURCE_CONTINUE;
        s->done = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, &steps);
    run_page_for_at_most_30s(shell);
    if (!steps.done) g_source_remove(ticker);
    return steps.done;
}

}  // namespace platform_test
