/*
 * Answers with raw bytes, a chosen coded error or a synthetic tone, and starts threads that send
 * numbered events or channel messages. A command is reached through find_automation_command, which
 * returns its row of a constant table holding the name, the way it runs and the handler. The
 * limits on length and count are checked before memory is allocated or a thread is started. The
 * threads are handed to the application and go on using it after the handler has answered.
 */
#include "app/automation_commands.h"

#include <array>
#include <thread>

#include "app/application.h"
#include "app/audio_binding.h"
#include "app/command_args.h"
#include "app/commands.h"
#include "app/plugin_commands.h"

namespace app {

namespace {

// 1,048,576 bytes; exactly that length passes and one more is refused.
constexpr std::uint64_t kMaxBytes = 1 << 20;
constexpr std::uint64_t kMaxMessages = 10'000;

// {length} → that many bytes counting 0, 1, … 255, 0, …
CommandAnswer automation_raw_bytes(Call& c) {
    SONVEX_TRY(length, Args(c.name, c.args).u64("length"));
    if (length > kMaxBytes) return err(invalid_args("length", c.name, "at most 1 MiB"));
    RawBytes raw;
    raw.bytes.resize(length);
    // The mask keeps the low byte, so index 255 gives 255 and index 256 starts again at 0.
    for (std::uint64_t i = 0; i < length; ++i) raw.bytes[i] = static_cast<std::uint8_t>(i & 0xFF);
    return CommandAnswer{std::move(raw)};
}

// {count} → null at once; a worker thread then emits `count` events {seq} in order.
CommandAnswer automation_emit_from_worker(Call& c) {
    SONVEX_TRY(count, Args(c.name, c.args).u64("count"));
    if (count > kMaxMessages) return err(invalid_args("count", c.name, "at most 10000"));
    Application& app = c.app;
    // The thread holds the application by reference, so the application must outlive it; count is
    // copied because the handler's locals are gone by then.
    app.keep_thread(std::thread([&app, count] {
        for (std::uint64_t i = 0; i < count; ++i) {
            Json payload = Json::object();
            payload["seq"] = i;
            app.emit(kAutomationWorkerEvent, payload);
        }
    }));
    return ok();
}

// {onEvent: channel, count} → null at once; a worker thread then sends `count` messages {seq}.
CommandAnswer automation_channel(Call& c) {
    SONVEX_TRY(count, Args(c.name, c.args).u64("count"));
    if (count > kMaxMessages) return err(invalid_args("count", c.name, "at most 10000"));
    // A missing key ends up as the same empty value as an unusable channel, so both get one error.
    auto channel = c.args.contains("onEvent") ? channel_id(c.args["onEvent"]) : std::nullopt;
    if (!channel) return err(invalid_args("onEvent", c.name, "expected a callback channel"));
    Application& app = c.app;
    app.keep_thread(std::thread([&app, count, id = *channel] {
        for (std::uint64_t i = 0; i < count; ++i) {
            Json message = Json::object();
            message["seq"] = i;
            app.send_channel(id, message);
        }
    }));
    return ok();
}

// {code, message} → that coded error.
CommandAnswer automation_coded_error(Call& c) {
    Args a(c.name, c.args);
    SONVEX_TRY(code, a.string("code"));
    SONVEX_TRY(message, a.string("message"));
    return CommandAnswer{CodedError{code, message}};
}

// {gen, seconds} → a synthetic tone committed as that source, as a load would.
CommandAnswer automation_native_audio_tone(Call& c) {
    Args a(c.name, c.args);
    SONVEX_TRY(gen, a.u64("gen"));
    SONVEX_TRY(seconds, a.f64("seconds"));
    // Seconds outside 0.01 to 60 are clamped there, not refused: 0 still commits 480 frames at
    // 48000 Hz.
    auto r = commit_test_tone(c.app, gen, seconds);
    if (!r) return err(r.error());
    return ok(Json::parse(*r));
}

constexpr std::array kAutomation = {
    CommandSpec{"automation_raw_bytes", Runs::Task, automation_raw_bytes},
    CommandSpec{"automation_emit_from_worker", Runs::Sync, automation_emit_from_worker},
    CommandSpec{"automation_channel", Runs::Sync, automation_channel},
    CommandSpec{"automation_coded_error", Runs::Sync, automation_coded_error},
    CommandSpec{"automation_native_audio_tone", Runs::Sync, automation_native_audio_tone},
};

}  // namespace

// The match is exact, and the returned pointer stays valid for the whole run because the table is
// constant and static.
const CommandSpec* find_automation_command(std::string_view name) {
    for (const auto& spec : kAutomation) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

}  // namespace app
