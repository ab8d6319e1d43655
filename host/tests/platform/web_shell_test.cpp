// The real window under the test display: the page is served through the scheme, the bridge
// posts commands with their bodies, and events posted from several threads reach the page in
// each thread's order, also while the main loop is never idle; a page whose web process dies
// comes back.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/web_process_end.h"
#include "platform/web_shell.h"
#include "window_test.h"

namespace {

constexpr int kThreads = 3;
constexpr int kEach = 50;

const char* kPage = R"HTML(<!doctype html><html><head><title>page title</title></head><body><script>
var got = [];
var ipc = window.__SONVEX_IPC__;
ipc.listen("tick", function (e) {
  got.push(e.payload);
  if (got.length === 150) ipc.invoke("done", {got: got});
}).then(function () { return ipc.invoke("ready", {hello: "bridge"}); })
  .then(function (answer) { if (answer !== "go") ipc.invoke("done", {error: "ready answered " + answer}); },
        function (e) { ipc.invoke("done", {error: "ready rejected " + JSON.stringify(e)}); });
</script></body></html>)HTML";

}  // namespace

TEST(WebShell, ServesThePageCarriesCommandBodiesAndDeliversEventsInOrder) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs the test display (scripts/test starts Xvfb)";
    std::string error;
    ASSERT_TRUE(platform_test::open_display(&error)) << error;

    platform::WebShellConfig cfg{"Shell Test", 640, 480, 320, 240, "sonvex://localhost/index.html", "test", "1.2.3",
                                 false};
    nlohmann::json ready_body, done_body;
    std::vector<std::thread> posters;
    platform::WebShell* shell_ptr = nullptr;

    platform::WebShellHandlers handlers;
    handlers.serve = [](const std::string& path) {
        if (path == "/index.html") return platform::SchemeReply{200, "text/html; charset=utf-8", {}, kPage};
        return platform::SchemeReply{404, "text/plain", {}, "not found"};
    };
    handlers.ipc = [&](const std::string& path, std::string body, platform::ReplyFn reply) {
        auto ok = [](std::string json) {
            return platform::SchemeReply{200, "application/json", {{"x-sonvex-answer", "ok"}}, std::move(json)};
        };
        if (path == "/__ipc/ready") {
            ready_body = nlohmann::json::parse(body);
            // Answer from another thread, as task commands do, then post from several threads.
            std::thread([reply, ok] { reply(ok("\"go\"")); }).detach();
            for (int t = 0; t < kThreads; ++t) {
                posters.emplace_back([&, t] {
                    for (int i = 0; i < kEach; ++i) {
                        shell_ptr->post_event("tick", nlohmann::json{{"t", t}, {"i", i}}.dump());
                    }
                });
            }
        } else if (path == "/__ipc/done") {
            done_body = nlohmann::json::parse(body);
            reply(ok("null"));
            gtk_main_quit();
        }
    };

    platform::WebShell shell(cfg, std::move(handlers));
    shell_ptr = &shell;
    guint timeout = g_timeout_add_seconds(60, [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
    shell.load_start_page();
    shell.run();
    for (auto& p : posters) p.join();
    if (!done_body.is_null()) g_source_remove(timeout);

    EXPECT_EQ(ready_body, (nlohmann::json{{"hello", "bridge"}}));
    ASSERT_TRUE(done_body.contains("got")) << done_body.dump();
    const auto& got = done_body["got"];
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const auto& e : got) {
        int t = e["t"], i = e["i"];
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
}

namespace {

// The centre pixel of the first drawn toplevel window, once one has been drawn.
std::optional<std::array<int, 3>> drawn_window_centre() {
    std::optional<std::array<int, 3>> out;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w && !out; w = w->next) {
        GtkWidget* widget = GTK_WIDGET(w->data);
        GdkWindow* gdk = gtk_widget_get_window(widget);
        if (!gtk_widget_get_mapped(widget) || !gdk) continue;
        int width = gdk_window_get_width(gdk), height = gdk_window_get_height(gdk);
        GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, width / 2, height / 2, 1, 1);
        if (!pixbuf) continue;
        const guchar* p = gdk_pixbuf_get_pixels(pixbuf);
        out = std::array<int, 3>{p[0], p[1], p[2]};
        g_object_unref(pixbuf);
    }
    g_list_free(windows);
    return out;
}

}  // namespace

TEST(WebShell, ShowsThePageBackgroundBeforeThePageHasLoaded) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs the test display (scripts/test starts Xvfb)";
    std::string error;
    ASSERT_TRUE(platform_test::open_display(&error)) << error;

    platform::WebShellConfig cfg{"Shell Test", 320, 240, 160, 120, "sonvex://localhost/index.html", "test", "1.2.3",
                                 false};
    cfg.background = {12, 12, 14};
    platform::WebShellHandlers handlers;
    handlers.serve = [](const std::string&) { return platform::SchemeReply{404, "text/plain", {}, ""}; };
    handlers.ipc = [](const std::string&, std::string, platform::ReplyFn reply) { reply({}); };
    platform::WebShell shell(cfg, std::move(handlers));
    // No page is loaded: what shows is the window and the web view on their own, as in the first
    // moments of every start. On a busy machine the first frames can take a while (until then the
    // window reads black), so wait for the colour with a generous deadline; a wrong colour that
    // never changes still fails.
    const std::array<int, 3> expected{12, 12, 14};
    std::optional<std::array<int, 3>> centre;
    const gint64 deadline = g_get_monotonic_time() + 20'000'000;
    while (g_get_monotonic_time() < deadline) {
        gint64 until = g_get_monotonic_time() + 50'000;
        while (g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
        centre = drawn_window_centre();
        if (centre == expected) break;
    }
    ASSERT_TRUE(centre.has_value()) << "the window was never drawn";
    EXPECT_EQ(*centre, expected);
}

namespace {

platform::WebShellConfig small_window() {
    platform::WebShellConfig cfg{"Shell Test", 320, 240, 160, 120, "sonvex://localhost/index.html", "test", "1.2.3",
                                 false};
    return cfg;
}

platform::WebShellHandlers no_page() {
    platform::WebShellHandlers handlers;
    handlers.serve = [](const std::string&) { return platform::SchemeReply{404, "text/plain", {}, ""}; };
    handlers.ipc = [](const std::string&, std::string, platform::ReplyFn reply) { reply({}); };
    return handlers;
}

GtkWindow* only_toplevel() {
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_WINDOW(w->data);
    }
    g_list_free(windows);
    return found;
}

// A key press delivered to the window the way GTK delivers one from the display.
void press(GtkWindow* window, guint keyval, GdkModifierType state) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkKeymapKey* keys = nullptr;
    gint n_keys = 0;
    ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n_keys));
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = state;
    event->key.keyval = keyval;
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
    g_free(keys);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

}  // namespace

TEST(WebShell, CtrlQClosesTheWindowAsItsCloseButtonDoesAndOtherKeysDoNot) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs the test display (scripts/test starts Xvfb)";
    std::string error;
    ASSERT_TRUE(platform_test::open_display(&error)) << error;

    struct Case {
        const char* keys;
        guint keyval;
        GdkModifierType state;
        bool quits;
    };
    const Case cases[] = {
        {"q", GDK_KEY_q, static_cast<GdkModifierType>(0), false},
        {"Ctrl+W", GDK_KEY_w, GDK_CONTROL_MASK, false},
        {"Ctrl+Q", GDK_KEY_q, GDK_CONTROL_MASK, true},
    };
    for (const auto& c : cases) {
        platform::WebShell shell(small_window(), no_page());
        GtkWindow* window = only_toplevel();
        ASSERT_NE(window, nullptr);
        while (!gtk_widget_get_realized(GTK_WIDGET(window))) g_main_context_iteration(nullptr, TRUE);
        press(window, c.keyval, c.state);
        // A close is sent on the loop's next turn, as the close button's is; what the key queued
        // has run once the loop has nothing left to do at once.
        for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
        EXPECT_EQ(shell.inner_size() == std::make_pair(0, 0), c.quits) << c.keys;
        EXPECT_EQ(only_toplevel() == nullptr, c.quits) << c.keys;
    }
}

TEST(WebShell, TheWindowCarriesTheConfiguredIcon) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs the test display (scripts/test starts Xvfb)";
    std::string error;
    ASSERT_TRUE(platform_test::open_display(&error)) << error;

    // Each pixel names its place, so rows, columns and channels all have to land where they belong.
    constexpr int kSize = 32;
    platform::WebShellConfig cfg = small_window();
    cfg.icon_size = kSize;
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            cfg.icon_rgba.insert(cfg.icon_rgba.end(), {static_cast<std::uint8_t>(x * 8), static_cast<std::uint8_t>(y * 8),
                                                       200, static_cast<std::uint8_t>(x == y ? 0 : 255)});
        }
    }
    platform::WebShell shell(cfg, no_page());
    GtkWindow* window = only_toplevel();
    ASSERT_NE(window, nullptr);
    GdkPixbuf* icon = gtk_window_get_icon(window);
    ASSERT_NE(icon, nullptr) << "no window icon is set";
    ASSERT_EQ(gdk_pixbuf_get_width(icon), kSize);
    ASSERT_EQ(gdk_pixbuf_get_height(icon), kSize);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    const guchar* pixels = gdk_pixbuf_get_pixels(icon);
    const int stride = gdk_pixbuf_get_rowstride(icon);
    for (auto [x, y] : {std::pair{0, 0}, std::pair{5, 0}, std::pair{0, 7}, std::pair{31, 30}, std::pair{9, 9}}) {
        const guchar* p = pixels + y * stride + x * 4;
        EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), (std::array<int, 4>{x * 8, y * 8, 200, x == y ? 0 : 255}))
            << "pixel " << x << "," << y;
    }
}

namespace {

const char* kBusyLoopPage = R"HTML(<!doctype html><html><body><script>
var ipc = window.__SONVEX_IPC__;
ipc.listen("anchor", function (e) { ipc.invoke("done", e.payload); })
  .then(function () { return ipc.invoke("ready", {}); });
</script></body></html>)HTML";

}  // namespace

// A page that redraws every frame on a busy machine leaves the main loop no idle moment: an event
// must still reach it (the playhead follows the engine's events).
TEST(WebShell, EventsReachThePageWhenTheMainLoopIsNeverIdle) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs the test display (scripts/test starts Xvfb)";
    std::string error;
    ASSERT_TRUE(platform_test::open_display(&error)) << error;

    nlohmann::json done_body;
    platform::WebShell* shell_ptr = nullptr;
    guint busy = 0;
    platform::WebShell shell(small_window(), platform_test::page_handlers(kBusyLoopPage, [&](const std::string& path,
                                                                                             const std::string& body) {
        if (path == "/__ipc/ready") {
            // From now on there is always work at the priority the toolkit draws at.
            busy = g_idle_add_full(GDK_PRIORITY_REDRAW, [](gpointer) -> gboolean {
                g_usleep(500);
                return G_SOURCE_CONTINUE;
            }, nullptr, nullptr);
            std::thread([&] { shell_ptr->post_event("anchor", R"({"pos_s":1.5})"); }).join();
        } else if (path == "/__ipc/done") {
            done_body = nlohmann::json::parse(body);
            gtk_main_quit();
        }
    }));
    shell_ptr = &shell;
    platform_test::run_page_for_at_most_30s(shell);
    if (busy) g_source_remove(busy);
    EXPECT_NE(busy, 0u) << "the page never became ready";
    EXPECT_EQ(done_body, (nlohmann::json{{"pos_s", 1.5}})) << "the event never reached the page";
}

namespace {

const char* kReadyPage = R"HTML(<!doctype html><html><body><script>
window.__SONVEX_IPC__.invoke("ready", {});
</script></body></html>)HTML";

// The web view's page processes started under this test (through a sandbox launcher or not).
std::vector<pid_t> web_processes_of_this_test() {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string base = entry.path().filename().string();
        if (base.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(base);
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
        name[pid] = line.substr(open + 1, close - open - 1);
        parent[pid] = std::stoi(line.substr(close + 4));  // after ") S "
    }
    std::vector<pid_t> found;
    for (const auto& [pid, comm] : name) {
        if (comm.rfind("WebKitWebProces", 0) != 0) continue;
        for (pid_t up = parent[pid]; up > 1; up = parent.count(up) ? parent[up] : 0) {
            if (up == ::getpid()) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// Keeps each end of the page's process; a second after the second, ends the test's main loop (a
// reload after it would show within that second). A load that fails fails the test.
std::function<void(const platform::PageTrouble&)> keep_process_ends_till_the_second(
    std::vector<platform::PageTrouble>& ended) {
    return [&ended](const platform::PageTrouble& t) {
        EXPECT_NE(t.kind, platform::PageTrouble::Kind::LoadFailed) << t.uri << ": " << t.detail;
        if (t.kind != platform::PageTrouble::Kind::ProcessEnded) return;
        ended.push_back(t);
        if (ended.size() == 2) g_timeout_add(1000, [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, nullptr);
    };
}

}  // namespace

// A dead web process leaves a blank window: the page is loaded again and the end is told. A page
// whose process dies again at once is not loaded again, or it would go round for ever.
TEST(WebShell, APageWhoseWebProcessDiesIsLoadedAgainButNotForEver) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs the test display (scripts/test starts Xvfb)";
    std::string error;
    ASSERT_TRUE(platform_test::open_display(&error)) << error;

    int ready = 0;
    std::vector<pid_t> killed;
    std::vector<platform::PageTrouble> ended;
    auto handlers = platform_test::page_handlers(kReadyPage, [&](const std::string& path, const std::string&) {
        if (path != "/__ipc/ready") return;
        ++ready;
        const auto pids = web_processes_of_this_test();
        if (pids.empty()) gtk_main_quit();
        for (pid_t pid : pids) {
            ::kill(pid, SIGKILL);
            killed.push_back(pid);
        }
    });
    handlers.page_trouble = keep_process_ends_till_the_second(ended);
    platform::WebShell shell(small_window(), std::move(handlers));
    platform_test::run_page_for_at_most_30s(shell);

    ASSERT_FALSE(killed.empty()) << "no web process of this test was found";
    EXPECT_EQ(ready, 2) << "the page came back once, after its first process died, and not after the second";
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].detail, "crashed");
    EXPECT_TRUE(ended[0].reloaded);
    EXPECT_EQ(ended[0].uri, small_window().start_url);
    EXPECT_EQ(ended[1].detail, "crashed");
    EXPECT_FALSE(ended[1].reloaded);
}

// On a machine busy enough that the page loaded again takes longer than the pause between
// reloads, a page whose process dies as soon as it has loaded still goes round only once: the
// pause counts from when the page loaded again, not from when its loading began. The second
// load is held here (the main loop with it) past that pause.
TEST(WebShell, APageThatLoadsSlowlyAndDiesAtOnceIsLoadedAgainOnlyOnce) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs the test display (scripts/test starts Xvfb)";
    std::string error;
    ASSERT_TRUE(platform_test::open_display(&error)) << error;

    int ready = 0, served = 0;
    std::vector<platform::PageTrouble> ended;
    auto handlers = platform_test::page_handlers(kReadyPage, [&](const std::string& path, const std::string&) {
        if (path != "/__ipc/ready") return;
        ++ready;
        const auto pids = web_processes_of_this_test();
        if (pids.empty()) gtk_main_quit();
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
    });
    auto serve = handlers.serve;
    handlers.serve = [&served, serve](const std::string& path) {
        if (path == "/index.html" && ++served == 2)
            std::this_thread::sleep_for(std::chrono::duration<double>(platform::kMinSecondsBetweenPageReloads + 0.5));
        return serve(path);
    };
    handlers.page_trouble = keep_process_ends_till_the_second(ended);
    platform::WebShell shell(small_window(), std::move(handlers));
    platform_test::run_page_for_at_most_30s(shell);

    EXPECT_EQ(ready, 2) << "the page came back once, after its first process died, and not after the second";
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_TRUE(ended[0].reloaded);
    EXPECT_FALSE(ended[1].reloaded) << "the second end came " << platform::kMinSecondsBetweenPageReloads
                                    << " s after the reload began but at once after the page had loaded";
}
