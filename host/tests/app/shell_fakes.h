// Test doubles for the shell: a recorder that keeps every record, an event sink that keeps every
// event, and an application wired to them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/application.h"
#include "app/diag_port.h"
#include "app/dispatcher.h"
#include "app/runtime.h"

namespace shell_test {

// A fresh directory for one test process; ctest runs tests of a suite in parallel processes.
inline std::filesystem::path unique_test_dir(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "global";
    for (char& c : test) if (c == '/') c = '_';
    auto dir = std::filesystem::path(::testing::TempDir()) / (name + "-" + test + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    return dir;
}

struct Record {
    std::uint8_t level;
    std::string event;
    std::string msg;
    app::DiagFields fields;

    const app::DiagValue* field(const std::string& key) const {
        for (const auto& [k, v] : fields) {
            if (k == key) return &v;
        }
        return nullptr;
    }
    std::string text(const std::string& key) const {
        auto* v = field(key);
        return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "<absent>";
    }
};

// Scrubs like the real recorder in shape: every "/home/…" word becomes "path#" + 16 hex digits,
// and the text is cut to 400 characters followed by "…".
class FakeDiag final : public app::DiagPort {
public:
    void init_for_data_dir(const std::filesystem::path& dir) override {
        std::lock_guard lock(mu);
        init_dirs.push_back(dir);
        calls.push_back("diag.init");
    }
    void emit(std::uint8_t level, std::string_view event, std::string_view msg, app::DiagFields f) override {
        std::lock_guard lock(mu);
        records.push_back(Record{level, std::string(event), std::string(msg), std::move(f)});
        calls.push_back("record " + std::string(event));
    }
    std::string scrub(std::string_view text) override {
        std::string out;
        std::size_t i = 0;
        while (i < text.size()) {
            if (text.substr(i).starts_with("/home/")) {
                out += "path#0123456789abcdef";
                while (i < text.size() && text[i] != ' ') ++i;
            } else {
                out += text[i++];
            }
        }
        if (out.size() > 400) out = out.substr(0, 400) + "\xE2\x80\xA6";
        return out;
    }
    std::string launch_id() override { return "00000000-0000-4000-8000-000000000000"; }
    void ingest_web(const std::vector<diagnostics::web_intake::WebRecord>& batch) override {
        std::lock_guard lock(mu);
        web_batches.push_back(batch);
    }

    std::vector<Record> snapshot() {
        std::lock_guard lock(mu);
        return records;
    }

    std::mutex mu;
    std::vector<Record> records;
    std::vector<std::filesystem::path> init_dirs;
    std::vector<std::vector<diagnostics::web_intake::WebRecord>> web_batches;
    std::vector<std::string> calls;  // shared call log with the neighbours of a test
};

struct Emitted {
    std::string name;
    app::Json payload;
};

class FakeEvents final : public app::EventSink {
public:
    void emit_event(std::string_view name, const app::Json& payload) override {
        std::lock_guard lock(mu);
        events.push_back(Emitted{std::string(name), payload});
    }
    void channel_message(std::uint64_t channel, const app::Json& message) override {
        std::lock_guard lock(mu);
        events.push_back(Emitted{"channel:" + std::to_string(channel), message});
    }
    std::vector<Emitted> snapshot() {
        std::lock_guard lock(mu);
        return events;
    }
    std::mutex mu;
    std::vector<Emitted> events;
};

inline const app::ApplicationContext& test_context() {
    static const app::ApplicationContext ctx = [] {
        auto c = app::build_application_context();
        if (!c) throw std::runtime_error(c.error());
        return std::move(*c);
    }();
    return ctx;
}

// The compiled context with other plug-in settings for the updater (none: no entry at all).
inline app::ApplicationContext context_with_updater(std::optional<app::Json> updater) {
    app::ApplicationContext c = test_context();
    if (updater) c.config.plugins["updater"] = *updater;
    else c.config.plugins.erase("updater");
    return c;
}

// The real neighbours, except that nothing may start this test program again or end it: a
// relaunch helper would start the test binary once the test process is gone.
inline app::Neighbours test_neighbours() {
    app::Neighbours n = app::default_neighbours();
    n.spawn_relaunch_helper = [](const std::vector<std::string>&, const std::vector<std::string>&)
        -> std::expected<void, std::string> { return std::unexpected(std::string("tests start no relaunch helper")); };
    n.request_exit = [](int) {};
    return n;
}

// An application over fakes; directories as given.
struct TestApp {
    explicit TestApp(app::ShellDirs dirs, app::Neighbours nb = test_neighbours(),
                     const app::ApplicationContext& context = test_context())
        : application(context, events, diag, runtime, std::move(dirs), std::move(nb)) {}
    // Tasks still running must not outlive the application they refer to.
    ~TestApp() { runtime.shutdown(); }

    FakeDiag diag;
    FakeEvents events;
    app::Runtime runtime{2, 2};
    app::Application application;
};

// Dispatches and waits for the answer (tasks included); none when the name is not a command.
inline std::optional<app::CommandAnswer> invoke(app::Application& a, const std::string& name, app::Json args) {
    auto promise = std::make_shared<std::promise<app::CommandAnswer>>();
    auto future = promise->get_future();
    bool handled = app::dispatch(a, name, std::move(args), [promise](app::CommandAnswer ans) {
        promise->set_value(std::move(ans));
    });
    if (!handled) return std::nullopt;
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        throw std::runtime_error("no answer from " + name);
    }
    return future.get();
}

inline std::string error_text(const std::optional<app::CommandAnswer>& a) {
    if (!a) return "<not handled>";
    if (auto* e = std::get_if<app::ErrorText>(&*a)) return e->text;
    return "<not an error text>";
}

inline app::Json ok_value(const std::optional<app::CommandAnswer>& a) {
    if (!a) throw std::runtime_error("not handled");
    if (auto* v = std::get_if<app::Json>(&*a)) return *v;
    throw std::runtime_error("not a value: " + error_text(a));
}

}  // namespace shell_test
