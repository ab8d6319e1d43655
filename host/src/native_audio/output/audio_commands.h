// The front end's small audio commands and the playback command surface, without the dispatcher:
// each takes the runtime holder and what it needs of the shell, and answers a JSON text or an
// error text. The shell's command table wraps them.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "native_audio/engine/engine_messages.h"
#include "native_audio/output/audio_runtime.h"

namespace native_audio {

using Answer = std::expected<std::string, std::string>;  // JSON text, or the error text

struct CommandEnv {
  RuntimeSlot* slot = nullptr;
  RuntimeEnv runtime_env;
  OutputDevices* devices = nullptr;
  const std::atomic<std::uint64_t>* next_client_block = nullptr;
  std::function<void(std::string_view, const std::string&)> emit;
  DiagEmit diag = global_diag();
  // Called inside the catch that turns an exception escaping a command's work into a refusal, so
  // the host still records the failure as the crash it is. None: the refusal alone.
  std::function<void()> record_caught;
};

// The user's surround preference as last sent; the owner starts from it.
std::atomic<bool>& DESIRED_SURROUND();

// ---- playback commands ----

struct RawParams {
  double rate = 1, pitch_semitones = 0, volume = 1;
  bool preserve_pitch = true;
  std::optional<double> region_start_s, region_end_s;
  bool loop_region = false, loop_file = false;
};

struct NativeCmd {
  enum class Kind { Play, PlayPause, Seek, Stop, Sync } kind = Kind::Play;
  std::uint64_t seq = 0, gen = 0;
  RawParams params;
  double pos_s = 0;  // play and seek
  std::string tag;   // stop
};

// The refusal text for an id outside the blocks handed out (block 0 or above the last one).
std::optional<std::string> unattached(const CommandEnv& env, std::string_view command, std::uint64_t id);

// Reads the "cmd" argument: an object tagged by "kind", or an array beginning with the kind.
std::expected<NativeCmd, std::string> parse_native_cmd(const nlohmann::json& value);
NativeParams clean_params(const RawParams& p);
Cmd to_engine_message(const NativeCmd& c);

Answer native_audio_cmd(CommandEnv& env, const NativeCmd& cmd);
Answer native_audio_clock_now(CommandEnv& env);
Answer native_audio_surround_pref(CommandEnv& env, bool enabled);

// ---- state queries and small commands ----

Answer native_audio_enabled();
Answer get_output_sample_rate(OutputDevices* devices);
Answer get_output_latency(OutputDevices* devices);
Answer native_audio_device_changed(CommandEnv& env);
Answer native_audio_engine_gone(CommandEnv& env);
Answer native_audio_fill_poke(CommandEnv& env);
Answer native_audio_force_reopen(CommandEnv& env);
Answer native_audio_fault_state(CommandEnv& env, std::uint64_t gen);
Answer native_audio_stall_state(CommandEnv& env, std::uint64_t gen);
Answer native_audio_delivery_state(CommandEnv& env);
Answer native_audio_table_refusal_state(CommandEnv& env);
Answer native_audio_engine_unresponsive_state(CommandEnv& env);
Answer native_audio_cancel_load(CommandEnv& env, std::uint64_t request_id);

// Records, once per process, that the stream owner is gone.
void mark_engine_gone(Runtime& rt, const std::string& detail, const DiagEmit& diag);

}  // namespace native_audio
