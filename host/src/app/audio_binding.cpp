#include "app/audio_binding.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "app/application.h"
#include "app/client_id_blocks.h"
#include "app/panic_hook.h"
#include "platform/audio_pulse.h"
#include "platform/thread_priority.h"

namespace app {

namespace {

// The audio runtime lives for the process; events go to the application that last bound it
// (there is one in the program; the headless runner and tests may make several in turn).
std::mutex g_target_mu;
Application* g_target = nullptr;

// Kept among the application's states: when the application goes, so does the event target, and
// an event the audio threads send later is dropped instead of reaching a destroyed application.
struct AudioEventTarget {
    Application* app;
    ~AudioEventTarget() {
        std::lock_guard lock(g_target_mu);
        if (g_target == app) g_target = nullptr;
    }
};

void bind_target(Application& app) {
    if (!app.states().get<AudioEventTarget>()) app.states().manage(std::make_shared<AudioEventTarget>(&app));
    std::lock_guard lock(g_target_mu);
    g_target = &app;
}

void emit_to_target(std::string_view name, const std::string& json_text) {
    Json payload = Json::parse(json_text, nullptr, false);
    if (payload.is_discarded()) return;
    std::lock_guard lock(g_target_mu);
    if (g_target) g_target->emit(name, payload);
}

// Inside a command's catch block: the exception it caught becomes the application's panic record.
void record_caught_in_target() {
    std::lock_guard lock(g_target_mu);
    if (g_target) panic::record_caught_panic(g_target->diag());
}

std::shared_ptr<platform::PulseOutput> output() {
    static std::shared_ptr<platform::PulseOutput> out = platform::PulseOutput::create();
    return out;
}

native_audio::CommandEnv make_env() {
    native_audio::CommandEnv env;
    env.slot = &native_audio::RUNTIME();
    auto out = output();
    env.devices = out.get();
    env.next_client_block = &NEXT_CLIENT_ID_BLOCK;
    env.emit = &emit_to_target;
    env.record_caught = &record_caught_in_target;
    env.runtime_env.emit = &emit_to_target;
    env.runtime_env.make_backend = [out]() -> std::shared_ptr<native_audio::OutputBackend> { return out; };
    env.runtime_env.read_output_layout = [out] { return out->layout_reads(); };
    env.runtime_env.read_output_latency = [out] { return out->latency_seconds(out->default_device()); };
    env.runtime_env.desired_surround = [] { return native_audio::DESIRED_SURROUND().load(std::memory_order_acquire); };
    env.runtime_env.raise_fill_thread = [] { platform::raise_audio_thread(platform::AudioThreadRole::Fill); };
    return env;
}

}  // namespace

native_audio::CommandEnv& audio_env(Application& app) {
    static native_audio::CommandEnv env = make_env();
    bind_target(app);
    return env;
}

native_audio::Answer commit_test_tone(Application& app, std::uint64_t gen, double seconds) {
    auto& env = audio_env(app);
    auto rt = env.slot->get(env.runtime_env);
    if (!rt) return std::unexpected(rt.error());
    constexpr std::uint32_t kRate = 48000;
    const auto frames = static_cast<std::size_t>(std::clamp(seconds, 0.01, 60.0) * kRate);
    auto buf = std::make_shared<native_audio::SourceBuffer>();
    buf->rate = kRate;
    buf->channels.assign(2, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i) {
        const float v = 0.25f * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 440.0 * i / kRate));
        buf->channels[0][i] = buf->channels[1][i] = v;
    }
    auto reply = native_audio::make_channel<native_audio::CommitResult>();
    (*rt)->handle.ctl_tx->send(native_audio::ctl::Commit{
        native_audio::WholePayload{native_audio::SourceLayout::absent(), buf, nullptr}, gen, reply});
    native_audio::CommitResult result;
    if (reply->recv_for(result, std::chrono::seconds(10)) != native_audio::RecvStatus::Value)
        return std::unexpected(std::string("the stream owner did not answer the commit"));
    if (!result) return std::unexpected(std::string("the stream owner refused the commit"));
    return "{\"gen\":" + std::to_string(result->gen) + ",\"rate\":" + std::to_string(result->rate) + "}";
}

void watch_default_output(Application& app) {
    auto& env = audio_env(app);
    auto* devices = env.devices;
    devices->set_change_listener(
        [devices] { emit_to_target("audio-output-changed", native_audio::audio_output_changed_json(*devices)); });
}

}  // namespace app
