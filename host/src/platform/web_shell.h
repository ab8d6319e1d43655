// The one window with its web view: the sonvex://localhost/ scheme (embedded assets and IPC
// commands), the injected bridge, events into the page and the test-only automation hooks. The
// window loads only its own pages; the bridge and the commands exist for them alone.
// Everything GTK and WebKit stays behind this interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct SchemeReply {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Answers one IPC request; callable once, from any thread.
using ReplyFn = std::function<void(SchemeReply)>;

struct WebShellConfig {
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    std::string start_url;       // e.g. "sonvex://localhost/index.html"
    std::string app_name;        // given to an automation session
    std::string app_version;     // "major.minor.patch"
    bool automation = false;     // test-only: let WebKitWebDriver drive this window
    // Test-only, with `automation`: one http origin ("http://127.0.0.1:PORT") the window may load
    // besides its own pages, so an end-to-end test can show what a foreign page cannot do.
    std::string test_foreign_origin;
    // What the window and the web view show before the page has drawn: the page's own background,
    // so a start never flashes another colour.
    struct Rgb {
        std::uint8_t r = 0, g = 0, b = 0;
    } background;
    // The window's icon (also the default of its dialogs): icon_size x icon_size RGBA pixels, rows
    // top to bottom. Empty: the desktop's default.
    std::vector<std::uint8_t> icon_rgba;
    int icon_size = 0;
};

// The page itself in trouble, told so it leaves a trace.
struct PageTrouble {
    enum class Kind {
        ProcessEnded,     // the page's web process ended; `detail` is the reason's name (web_process_end.h)
        LoadFailed,       // a page of ours failed to load; `detail` is the web view's error text
        Unresponsive,     // the page's web process stopped answering
        ResponsiveAgain,  // and answers again
    };
    Kind kind = Kind::ProcessEnded;
    std::string detail;
    std::string uri;        // what the window showed, or what failed to load
    bool reloaded = false;  // ProcessEnded: the window loads its start page again
};

struct WebShellHandlers {
    // GET of a path on the scheme (never /__ipc/).
    std::function<SchemeReply(const std::string& path)> serve;
    // POST to /__ipc/<command> with the request body; only requests from our own page get here.
    std::function<void(const std::string& path, std::string body, ReplyFn reply)> ipc;
    // An http(s) or mailto link the user followed out of the page (the window itself stays).
    std::function<void(const std::string& uri)> open_outside;
    // Files from another program dropped on the page, told before the page hears of them.
    std::function<void(const std::vector<std::string>& paths)> files_dropped;
    // On the main loop.
    std::function<void(const PageTrouble& trouble)> page_trouble;
};

struct FileChooserFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

struct FileChooserRequest {
    bool save = false;
    bool directory = false;
    bool multiple = false;
    std::string title;
    std::string default_path;
    std::vector<FileChooserFilter> filters;
};

// The chosen paths, or none when the user cancelled.
using FileChooserDone = std::function<void(std::optional<std::vector<std::string>>)>;

// Opens the display; false (with the reason) when there is none.
bool init_display(int* argc, char*** argv, std::string* error);

class WebShell {
public:
    WebShell(const WebShellConfig& config, WebShellHandlers handlers);
    ~WebShell();
    WebShell(const WebShell&) = delete;
    WebShell& operator=(const WebShell&) = delete;

    void load_start_page();
    // Any thread; events reach the page in the order of the calls.
    void post_event(const std::string& name, const std::string& payload_json);
    // Any thread; a message for the page's callback channel `channel`, in the same order as events.
    void post_channel(std::uint64_t channel, const std::string& message_json);

    // The rest is for the main loop only.
    // Size of the page's area in physical pixels, and the device scale.
    std::pair<int, int> inner_size() const;
    int scale_factor() const;
    // A native file chooser over the window; `done` runs once on the main loop.
    void choose_files(const FileChooserRequest& request, FileChooserDone done);
    // Starts dragging `paths` out of the window as text/uri-list, with `icon` under the pointer
    // (the default when it cannot be loaded). `done(true)` when dropped, `done(false)` when not.
    bool start_file_drag(const std::vector<std::string>& paths, const std::string& icon,
                         std::function<void(bool dropped)> done, std::string* error);
    // Leaves the main loop: run() returns and the usual exit handling follows.
    void quit();
    // `fn` runs once on the main loop as the window begins to leave (it is closed, or quit() is
    // called), before run() returns.
    void on_leaving(std::function<void()> fn);
    // Leave the minimised state, show, take the keyboard focus.
    void bring_forward();
    // Runs `fn` on the main loop once it is running.
    static void on_main_loop(std::function<void()> fn);
    // Calls `fn` on the main loop whenever `fd` is readable, until unwatch() with the answer.
    static unsigned watch_fd(int fd, std::function<void()> fn);
    static void unwatch(unsigned watch);
    // Calls `fn` with the signal's number on the main loop when SIGTERM (logout, shutdown),
    // SIGINT or SIGHUP arrives, instead of the signal ending the process on the spot.
    static void on_stop_signals(std::function<void(int signo)> fn);
    // Runs the main loop until the window closes.
    void run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Opens an http, https or mailto URL with the desktop's default handler (the caller checks it).
bool launch_default_for_uri(const std::string& uri, std::string* error);

// A critical alert titled `title` that closes itself after `seconds`; false when none could be shown.
bool show_critical_alert(const std::string& title, const std::string& text, int seconds);

}  // namespace platform
