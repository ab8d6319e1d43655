#include "app/audio_binding.h"

#include <mutex>

#include "app/application.h"
#include "app/client_id_blocks.h"
#include "platform/audio_pulse.h"

namespace app {

namespace {

// The audio runtime lives for the process; events go to the application that last bound it
// (there is one in the program; the headless runner and tests may make several in turn).
std::mutex g_target_mu;
Application* g_target = nullptr;

void bind_target(Application& app) {
    std::lock_guard lock(g_target_mu);
    g_target = &app;
}

void emit_to_target(std::string_view name, const std::string& json_text) {
    Json payload = Json::parse(json_text, nullptr, false);
    if (payload.is_discarded()) return;
    std::lock_guard lock(g_target_mu);
    if (g_target) g_target->emit(name, payload);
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
    env.runtime_env.emit = &emit_to_target;
    env.runtime_env.make_backend = [out]() -> std::shared_ptr<native_audio::OutputBackend> { return out; };
    env.runtime_env.read_output_layout = [out] { return out->layout_reads(); };
    env.runtime_env.read_output_latency = [out] { return out->latency_seconds(out->default_device()); };
    env.runtime_env.desired_surround = [] { return native_audio::DESIRED_SURROUND().load(std::memory_order_acquire); };
    return env;
}

}  // namespace

native_audio::CommandEnv& audio_env(Application& app) {
    static native_audio::CommandEnv env = make_env();
    bind_target(app);
    return env;
}

void watch_default_output(Application& app) {
    auto& env = audio_env(app);
    auto* devices = env.devices;
    devices->set_change_listener(
        [devices] { emit_to_target("audio-output-changed", native_audio::audio_output_changed_json(*devices)); });
}

}  // namespace app
