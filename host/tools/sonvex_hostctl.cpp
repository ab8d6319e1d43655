// sonvex-hostctl: the real host without a window. It runs the real setup step against the given
// directories, sends commands through the real dispatcher and prints, one JSON line each, every
// answer ({"id","cmd","ok"} or {"id","cmd","err"}; raw bytes as base64 with "raw": true) and every
// event ({"event","payload"}) and channel message ({"channel","message"}). With --stdin it keeps reading lines "NAME JSON" or "sleep MS";
// the end of input runs the exit handling, as closing the window does, once every command has
// answered. SIGTERM, SIGINT and SIGHUP run the same exit handling at once, without waiting for
// answers still owed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "app/application.h"
#include "app/diag_port.h"
#include "app/dispatcher.h"
#include "app/ipc_wire.h"
#include "app/panic_hook.h"
#include "app/plugin_commands.h"
#include "app/runtime.h"
#include "app/setup.h"
#include "app/update_feed.h"
#include "diagnostics/global.h"
#include "platform/clipboard_files.h"

namespace {

using app::Json;

std::mutex g_out_mu;

void print_line(const Json& j) {
    std::string s = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard lock(g_out_mu);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += t[n >> 18], out += t[(n >> 12) & 63], out += t[(n >> 6) & 63], out += t[n & 63];
    }
    if (i + 1 == bytes.size()) {
        std::uint32_t n = bytes[i] << 16;
        out += t[n >> 18], out += t[(n >> 12) & 63], out += "==";
    } else if (i + 2 == bytes.size()) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += t[n >> 18], out += t[(n >> 12) & 63], out += t[(n >> 6) & 63], out += '=';
    }
    return out;
}

class PrintingEvents final : public app::EventSink {
public:
    void emit_event(std::string_view name, const Json& payload) override {
        Json line = Json::object();
        line["event"] = std::string(name);
        line["payload"] = payload;
        print_line(line);
    }
    void channel_message(std::uint64_t channel, const Json& message) override {
        Json line = Json::object();
        line["channel"] = channel;
        line["message"] = message;
        print_line(line);
    }
};

// Counts answers still owed so the runner never exits before every task has answered.
class Pending {
public:
    void add() {
        std::lock_guard lock(mu_);
        ++n_;
    }
    void done() {
        std::lock_guard lock(mu_);
        if (--n_ == 0) cv_.notify_all();
    }
    void wait_all() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return n_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_ = 0;
};

void invoke(app::Application& application, Pending& pending, int id, const std::string& name,
            const std::string& json_text) {
    Json head = Json::object();
    head["id"] = id;
    head["cmd"] = name;
    // Read as the window reads a posted body, so a repeated key is refused here too.
    auto args = app::parse_ipc_body(json_text);
    if (!args) {
        head["err"] = "invalid JSON arguments: " + args.error();
        print_line(head);
        return;
    }
    pending.add();
    // Without a window, plug-in commands pass the access check and then say they need one.
    bool handled = app::dispatch_page_command(application, nullptr, name, std::move(*args),
                                              [head, &pending](app::CommandAnswer a) mutable {
        if (auto* v = std::get_if<Json>(&a)) {
            head["ok"] = *v;
        } else if (auto* e = std::get_if<app::ErrorText>(&a)) {
            head["err"] = e->text;
        } else if (auto* c = std::get_if<app::CodedError>(&a)) {
            Json o = Json::object();
            o["code"] = c->code;
            o["message"] = c->message;
            head["err"] = o;
        } else {
            head["ok"] = base64(std::get<app::RawBytes>(a).bytes);
            head["raw"] = true;
        }
        print_line(head);
        pending.done();
    });
    if (!handled) {
        head["err"] = "unknown command `" + name + "`";
        print_line(head);
        pending.done();
    }
}

// Stop signals reach a thread of their own through this pipe: the handler only writes the
// signal's number, which is all a signal handler may safely do here.
int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int signo) {
    const int saved = errno;
    const char b = static_cast<char>(signo);
    (void)!::write(g_stop_pipe[1], &b, 1);
    errno = saved;
}

bool install_stop_signals() {
    if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signo, &sa, nullptr);
    return true;
}

// Waits for a stop signal; false when the pipe broke.
bool wait_stop_signal() {
    char b = 0;
    for (;;) {
        ssize_t n = ::read(g_stop_pipe[0], &b, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

constexpr std::chrono::milliseconds kPostedFlushLimit{500};

int usage() {
    std::fputs(
        "usage: sonvex-hostctl --data-dir DIR [--resources-dir DIR] [--config FILE] [--stdin] [--automation]\n"
        "                      [invoke NAME JSON]...\n"
        "  --config FILE  run with this application configuration instead of the compiled one (tests)\n"
        "  stdin lines: NAME [JSON]   or   sleep MS\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string data_dir;
    std::string resources_dir;
    std::string config_file;
    bool read_stdin = false;
    bool automation = false;  // the end-to-end harness's commands
    std::vector<std::pair<std::string, std::string>> invocations;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--data-dir" && i + 1 < argc) {
            data_dir = argv[++i];
        } else if (a == "--resources-dir" && i + 1 < argc) {
            resources_dir = argv[++i];
        } else if (a == "--config" && i + 1 < argc) {
            config_file = argv[++i];
        } else if (a == "--stdin") {
            read_stdin = true;
        } else if (a == "--automation") {
            automation = true;
        } else if (a == "invoke" && i + 2 < argc) {
            invocations.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else {
            return usage();
        }
    }
    if (data_dir.empty()) return usage();

    // As in the application: a crash leaves its record, and a reader gone from a pipe is an
    // error value at the write, not the end of the host.
    app::panic::install_panic_hook(app::global_diag());
    ::signal(SIGPIPE, SIG_IGN);

    std::expected<app::ApplicationContext, std::string> context = std::unexpected(std::string());
    if (config_file.empty()) {
        context = app::build_application_context();
    } else {
        std::ifstream in(config_file, std::ios::binary);
        if (!in.is_open()) {
            std::fprintf(stderr, "sonvex-hostctl: cannot read %s\n", config_file.c_str());
            return 2;
        }
        std::ostringstream text;
        text << in.rdbuf();
        context = app::build_application_context_from(text.str());
    }
    if (!context) {
        std::fprintf(stderr, "sonvex-hostctl: %s\n", context.error().c_str());
        return 70;
    }
    app::update_feed::bind(context->config);
    std::filesystem::path data = std::filesystem::absolute(data_dir);
    app::ShellDirs dirs{data, std::unexpected(std::string("no resources directory was given"))};
    if (!resources_dir.empty()) {
        std::error_code ec;
        std::filesystem::path res = std::filesystem::absolute(resources_dir);
        if (std::filesystem::is_directory(res, ec)) dirs.resources_dir = res;
        else dirs.resources_dir = std::unexpected(res.string() + " is not a directory");
    }

    // Without a window there is no GTK loop to own the clipboard: run one on a thread of its own
    // while a display is there, so copied files can be pasted while the runner lives.
    const bool clipboard_served = platform::clipboard::start_headless_gtk();

    PrintingEvents events;
    app::Runtime runtime;
    Pending pending;
    const bool stop_signals = install_stop_signals();
    // An exit asked for by a command (the relaunch) ends the input the way its end would.
    std::atomic<bool> exit_requested{false};
    std::atomic<int> exit_code{0};
    app::Neighbours neighbours = app::default_neighbours();
    neighbours.request_exit = [&](int code) {
        exit_code.store(code);
        exit_requested.store(true);
    };
    // Never destroyed: the process ends from finish(), and threads still running (a heal, a
    // pooled wait, a render) may refer to it until then.
    auto* application = new app::Application(*context, events, app::global_diag(), runtime, std::move(dirs),
                                             std::move(neighbours));
    std::once_flag exit_once;
    // The exit handling, once, whoever gets here first; then the process ends without waiting for
    // anything that still runs.
    auto finish = [&](int code) {
        std::call_once(exit_once, [&] {
            runtime.stop_accepting();
            app::on_exit(*application);
        });
        diagnostics::global::flush_posted(kPostedFlushLimit);
        {
            std::lock_guard lock(g_out_mu);
            std::fflush(stdout);
        }
        std::fflush(stderr);
        std::_Exit(code);
    };
    if (stop_signals) {
        std::thread([&finish] {
            if (wait_stop_signal()) finish(0);
        }).detach();
    }
    {
        if (automation) application->enable_automation_commands();
        app::on_setup(*application);

        int id = 0;
        for (const auto& [name, json] : invocations) invoke(*application, pending, ++id, name, json);

        if (read_stdin && !exit_requested.load()) {
            std::string line;
            while (!exit_requested.load() && std::getline(std::cin, line)) {
                if (line.empty() || line[0] == '#') continue;
                auto sp = line.find(' ');
                std::string name = line.substr(0, sp);
                std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
                if (name == "sleep") {
                    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(rest.c_str())));
                    continue;
                }
                invoke(*application, pending, ++id, name, rest);
            }
        }
        pending.wait_all();
    }
    if (clipboard_served) platform::clipboard::stop_headless_gtk();
    finish(exit_code.load());
}
