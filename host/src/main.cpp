// sonvex-ornit: builds the application context, opens the one window and hands the event loop
// to the shell. The order is fixed: launch id, context (on a thread with a large stack), single
// instance, window, setup step, event loop, exit handling.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "app/app_context.h"
#include "app/application.h"
#include "app/data_dirs.h"
#include "app/diag_port.h"
#include "app/dispatcher.h"
#include "app/dropped_files.h"
#include "app/ipc_wire.h"
#include "app/panic_hook.h"
#include "app/plugin_commands.h"
#include "app/runtime.h"
#include "app/setup.h"
#include "app/startup_fault.h"
#include "app/system_info.h"
#include "app/update_feed.h"
#include "app/window_desktop.h"
#include "diagnostics/global.h"
#include "platform/single_instance.h"
#include "platform/thread_priority.h"
#include "platform/user_dirs.h"
#include "platform/web_painting.h"
#include "platform/web_shell.h"
#include "wire/test_switches.h"

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr int kContextPanicExit = 101;
// How long the exit gives the poster thread to write what was posted before the process ends.
constexpr std::chrono::milliseconds kPostedFlushLimit{500};
// Test-only: lets WebKitWebDriver drive the window. The program has no other command line.
constexpr const char* kAutomationSwitch = "--automation";
// The test switches below are honoured only under test (wire/test_switches.h) and together with
// the automation switch.
// Each end-to-end test has its own data.
constexpr const char* kTestDataDirEnv = "SONVEX_TEST_DATA_DIR";
// One foreign http origin the window may load.
constexpr const char* kTestForeignOriginEnv = "SONVEX_TEST_FOREIGN_ORIGIN";
// A configuration file in place of the compiled one, so an end-to-end test can point the updater
// at its own feed and key.
constexpr const char* kTestConfigEnv = "SONVEX_TEST_CONFIG";

struct ContextJob {
    std::optional<std::string> config_text;
    std::optional<std::expected<app::ApplicationContext, std::string>> result;
};

void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->result = job->config_text ? app::build_application_context_from(*job->config_text)
                                       : app::build_application_context();
    } catch (const std::exception& e) {
        job->result = std::unexpected(std::string(e.what()));
    } catch (...) {
        job->result = std::unexpected(std::string("unknown failure"));
    }
    return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack; a failure there is treated like a
// crash of that thread: one line on standard error and exit code 101.
app::ApplicationContext build_context_or_exit(std::optional<std::string> config_text) {
    ContextJob job;
    job.config_text = std::move(config_text);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    if (pthread_create(&thread, &attr, &build_context_thread, &job) != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    pthread_attr_destroy(&attr);
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result) {
        std::fprintf(stderr, "the generated application context panicked during its creation: %s\n",
                     job.result ? job.result->error().c_str() : "no result");
        std::exit(kContextPanicExit);
    }
    return std::move(**job.result);
}

class ShellEvents final : public app::EventSink {
public:
    void attach(platform::WebShell* shell) { shell_ = shell; }
    void emit_event(std::string_view name, const app::Json& payload) override {
        if (!shell_) return;
        shell_->post_event(std::string(name), payload.dump(-1, ' ', false, app::Json::error_handler_t::replace));
    }
    void channel_message(std::uint64_t channel, const app::Json& message) override {
        if (!shell_) return;
        shell_->post_channel(channel, message.dump(-1, ' ', false, app::Json::error_handler_t::replace));
    }

private:
    platform::WebShell* shell_ = nullptr;
};

platform::SchemeReply to_scheme(const app::WireReply& w) {
    return platform::SchemeReply{w.status, w.content_type, {{"x-sonvex-answer", w.shape}}, w.body};
}

platform::SchemeReply serve_asset(const app::ApplicationContext& ctx, const std::string& path) {
    const app::EmbeddedAsset* asset = app::find_asset(ctx.assets, path);
    if (!asset) return {404, "text/plain; charset=utf-8", {}, "not found"};
    auto bytes = app::decompress_asset(*asset);
    if (!bytes) return {500, "text/plain; charset=utf-8", {}, bytes.error()};
    return {200, asset->mime, {}, std::string(bytes->begin(), bytes->end())};
}

}  // namespace

int main(int argc, char** argv) {
    // First: it may set the environment, which is safe only while no other thread runs.
    const platform::PaintingChoice painting = platform::apply_painting_choice();
    bool automation = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], kAutomationSwitch) == 0) automation = true;
    }

    app::DiagPort& diag = app::global_diag();
    (void)diag.launch_id();  // fixed before any thread or record needs it
    app::panic::install_panic_hook(diag);
    // A peer gone from a pipe or socket is an error at that write, never the end of the host.
    ::signal(SIGPIPE, SIG_IGN);

    std::optional<std::string> test_config;
    if (automation) {
        if (auto switched = test_switches::test_switch(kTestConfigEnv); switched && !switched->empty()) {
            const char* path = switched->c_str();
            std::ifstream in(path, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            if (!in.is_open()) {
                std::fprintf(stderr, "cannot read the test configuration %s\n", path);
                return kContextPanicExit;
            }
            test_config = text.str();
        }
    }
    app::ApplicationContext context = build_context_or_exit(std::move(test_config));
    // Before anything reads the updater's settings: they name only this major version's feed.
    app::update_feed::bind(context.config);
    const app::WindowConfig* main_window = context.window("main");

    auto fatal_dialog = [](const std::string& text) { return platform::show_critical_alert("Sonvex", text, 120); };
    std::string display_error;
    if (!main_window) {
        app::startup_fault::fatal("could not build the application: no window \"main\" is configured", diag,
                                  fatal_dialog);
    }
    if (!platform::init_display(&argc, &argv, &display_error)) {
        app::startup_fault::fatal("could not build the application: " + display_error, diag, fatal_dialog);
    }

    // A window that is still leaving keeps the lock until its exit handling is done but takes no
    // more knocks: this launch then waits for the lock and runs the next window.
    auto instance = platform::SingleInstance::claim(platform::instance_dirs(context.config.identifier));
    if (!instance && instance.error().kind == platform::ClaimError::Kind::NoLock) {
        app::startup_fault::fatal("could not build the application: single instance: " + instance.error().text, diag,
                                  fatal_dialog);
    }
    if (!instance) {
        std::fprintf(stderr, "[single-instance] could not reach the running window: %s\n",
                     instance.error().text.c_str());
        return 1;
    }
    if (instance->role() == platform::SingleInstance::Role::Secondary) return 0;

    std::string exe_error;
    std::string exe = app::running_executable_path(&exe_error);
    app::ShellDirs dirs{app::app_data_dir(context.config.identifier, [](const char* k) { return std::getenv(k); }),
                        app::resources_dir_beside(exe)};
    if (automation) {
        if (auto d = test_switches::test_switch(kTestDataDirEnv); d && !d->empty())
            dirs.app_data_dir = std::filesystem::path(*d);
    }

    ShellEvents events;
    app::Runtime runtime;
    // Set once the window exists; commands only arrive after that.
    app::WindowDesktop* desktop = nullptr;
    app::Neighbours neighbours = app::default_neighbours();
    // The relaunch leaves the event loop like closing the window; the exit handling follows.
    neighbours.request_exit = [&desktop](int code) {
        if (desktop) desktop->exit(code);
    };
    app::Application application(context, events, diag, runtime, std::move(dirs), std::move(neighbours));
    if (automation) application.enable_automation_commands();

    platform::WebShellConfig cfg{main_window->title,
                                 main_window->width,
                                 main_window->height,
                                 main_window->min_width,
                                 main_window->min_height,
                                 "sonvex://localhost/" + main_window->url,
                                 context.config.product_name,
                                 context.config.version,
                                 automation};
    if (automation) {
        if (auto o = test_switches::test_switch(kTestForeignOriginEnv); o && !o->empty()) cfg.test_foreign_origin = *o;
    }
    cfg.background = {12, 12, 14};  // the page's own background colour (--sonvex-bg)
    cfg.icon_rgba.assign(context.window_icon.begin(), context.window_icon.end());
    cfg.icon_size = app::kWindowIconSize;
    platform::WebShellHandlers handlers;
    // A link the user followed out of the page opens in the desktop's browser, under the same
    // rules as the page's own shell-open requests.
    handlers.open_outside = [](const std::string& uri) {
        std::string error;
        if (auto allowed = app::check_external_url(uri); !allowed) error = allowed.error();
        else if (platform::launch_default_for_uri(uri, &error)) return;
        std::fprintf(stderr, "[web-view] %s\n", error.c_str());
    };
    handlers.serve = [&context](const std::string& path) { return serve_asset(context, path); };
    // The page may read the files the user dropped on it, and only those.
    handlers.files_dropped = [&application](const std::vector<std::string>& paths) {
        app::dropped_files(application)->replace(paths);
    };
    handlers.ipc = [&application, &desktop](const std::string& path, std::string body, platform::ReplyFn reply) {
        std::string name = app::ipc_command_from_path(path);
        auto args = app::parse_ipc_body(body);
        if (!args) {
            reply(to_scheme(app::bad_body_reply(name, args.error())));
            return;
        }
        bool handled = app::dispatch_page_command(application, desktop, name, std::move(*args),
                                                  [reply](app::CommandAnswer answer) {
                                                      reply(to_scheme(app::to_wire(answer)));
                                                  });
        if (!handled) reply(to_scheme(app::unknown_command_reply(name)));
    };

    // A page in trouble leaves a record: a blank window says nothing by itself.
    handlers.page_trouble = [&diag](const platform::PageTrouble& t) {
        using Kind = platform::PageTrouble::Kind;
        switch (t.kind) {
            case Kind::ProcessEnded:
                diag.emit(app::kLevelError, "web.process_ended", "the page's web process ended",
                          {{"reason", t.detail}, {"uri", t.uri}, {"reloaded", t.reloaded}});
                break;
            case Kind::LoadFailed:
                diag.emit(app::kLevelError, "web.load_failed", "the page failed to load",
                          {{"uri", t.uri}, {"error", t.detail}});
                break;
            case Kind::Unresponsive:
                diag.emit(app::kLevelWarn, "web.unresponsive", "the page's web process stopped answering",
                          {{"uri", t.uri}});
                break;
            case Kind::ResponsiveAgain:
                diag.emit(app::kLevelInfo, "web.responsive", "the page's web process answers again", {{"uri", t.uri}});
                break;
        }
    };

    platform::WebShell shell(cfg, std::move(handlers));
    app::WindowDesktop window_desktop(shell, main_window->title,
                                      app::home_dir([](const char* k) { return std::getenv(k); }),
                                      platform::documents_dir());
    desktop = &window_desktop;
    events.attach(&shell);
    unsigned knocks = platform::WebShell::watch_fd(instance->listen_fd(), [&shell, &instance] {
        if (instance->accept_request()) {
            std::fputs("[single-instance] a second launch asked for the window\n", stderr);
            shell.bring_forward();
        }
    });
    // From the moment the window begins to leave, a launch is for the next window, not this one.
    auto stop_taking_knocks = [&knocks, &instance] {
        platform::WebShell::unwatch(std::exchange(knocks, 0U));
        instance->stop_listening();
    };
    shell.on_leaving(stop_taking_knocks);
    // The window exists; the setup step runs first thing on the event loop, before any command.
    platform::WebShell::on_main_loop([&application, &diag, painting] {
        app::on_setup(application);
        // Recorded once the records have their folder.
        diag.emit(app::kLevelInfo, "web.painting", "how the page's web process paints",
                  {{"on", painting.cpu ? "cpu" : "gpu"}, {"reason", std::string(painting.reason)}});
    });
    // Logout, shutdown and a terminal end the program the way closing the window does.
    platform::WebShell::on_stop_signals([&shell](int) { shell.quit(); });
    // The page's pause, seek and play reach the engine through this thread's main loop and the
    // page's own process, which the first load starts: raised just before it, so that process
    // shares the raise and nothing started earlier or later does.
    platform::hand_priority_on(true);
    platform::raise_audio_thread(platform::AudioThreadRole::Window);
    shell.load_start_page();
    platform::hand_priority_on(false);
    shell.run();
    stop_taking_knocks();

    // Exit never waits for the runtime's work (a pooled wait, a render) or for a heal: nothing new
    // is accepted, the exit handling runs, and whatever still runs ends with the process.
    runtime.stop_accepting();
    app::on_exit(application);
    diagnostics::global::flush_posted(kPostedFlushLimit);
    // The lock goes first, so a new run (the restart below, or the user's) becomes the primary.
    instance->release();
    if (window_desktop.restart_requested()) {
        // Start again as the same program with the same switches.
        ::execv("/proc/self/exe", argv);
        std::fprintf(stderr, "[restart] could not start the program again: %s\n", std::strerror(errno));
        std::fflush(nullptr);
        std::_Exit(1);
    }
    std::fflush(nullptr);
    std::_Exit(window_desktop.exit_code());
}
