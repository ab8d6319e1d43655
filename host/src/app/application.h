// The application handle: what the setup step, the commands and the exit handling share. It is
// the same whether a window drives it or the headless runner does; only the event sink and the
// directories the shell names differ.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "app/command_answer.h"
#include "app/neighbours.h"
#include "app/state_registry.h"

namespace app {

class DiagPort;
class Runtime;

// Delivers events and channel messages to the page; called from any thread, must keep the order
// of calls (events and channel messages share one order).
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit_event(std::string_view name, const Json& payload) = 0;
    // A message on the callback channel the page passed as a command argument.
    virtual void channel_message(std::uint64_t channel, const Json& message) = 0;
};

// The directories the shell names for this run.
struct ShellDirs {
    std::expected<std::filesystem::path, std::string> app_data_dir;
    std::expected<std::filesystem::path, std::string> resources_dir;
};

class Application {
public:
    Application(const ApplicationContext& context, EventSink& events, DiagPort& diag, Runtime& runtime,
                ShellDirs dirs, Neighbours neighbours = default_neighbours())
        : context_(context), events_(events), diag_(diag), runtime_(runtime), dirs_(std::move(dirs)),
          neighbours_(std::move(neighbours)) {}

    const ApplicationContext& context() const { return context_; }
    StateRegistry& states() { return states_; }
    DiagPort& diag() { return diag_; }
    Runtime& runtime() { return runtime_; }
    const ShellDirs& dirs() const { return dirs_; }
    const Neighbours& neighbours() const { return neighbours_; }

    void emit(std::string_view name, const Json& payload) { events_.emit_event(name, payload); }
    void send_channel(std::uint64_t channel, const Json& message) { events_.channel_message(channel, message); }

    // Test-only commands for the end-to-end harness; switched on only by the automation switch.
    void enable_automation_commands() { automation_commands_ = true; }
    bool automation_commands() const { return automation_commands_; }

    // A background thread the application outlives: it runs on its own and is joined only when
    // the application object itself goes away.
    void keep_thread(std::thread t) {
        std::lock_guard lock(threads_mu_);
        threads_.push_back(std::move(t));
    }

    ~Application() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(threads_mu_);
            threads.swap(threads_);
        }
        for (auto& t : threads) {
            if (t.joinable()) t.join();
        }
    }

private:
    const ApplicationContext& context_;
    EventSink& events_;
    DiagPort& diag_;
    Runtime& runtime_;
    ShellDirs dirs_;
    Neighbours neighbours_;
    StateRegistry states_;
    std::mutex threads_mu_;
    std::vector<std::thread> threads_;
    bool automation_commands_ = false;
};

}  // namespace app
