// `native_audio_load`: make one library file the source of the audition engine. Checks the page's
// id block, probes the owner's liveness, prepares the source (streamed or whole), hands it to the
// owner and waits for the verdict. Also `native_audio_analysis`, the waveform snapshot pull.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "native_audio/loading/load_error.h"
#include "native_audio/loading/load_work.h"
#include "native_audio/output/audio_commands.h"

namespace native_audio {

struct LoadArgs {
  std::int64_t file_id = 0;
  std::uint64_t request_id = 0;
  std::optional<std::uint64_t> max_wait_ms;
};

// maxWaitMs clamped to [1, 5000] ms; 5000 when absent.
std::chrono::milliseconds load_wait(std::optional<std::uint64_t> max_wait_ms);

struct LivenessOutcome {
  enum class Kind { Reply, Timeout, Closed } kind = Kind::Reply;
  bool open = false;  // the reply
};
std::optional<NativeLoadError> classify_liveness_verdict(std::string_view name, std::chrono::milliseconds wait,
                                                         const LivenessOutcome& outcome);
// A "stream_not_open" becomes the class of the last open error, when there is one.
NativeLoadError refine_stream_not_open(NativeLoadError e, const Slot<OpenError>& open_error);
// A time-out while the owner is still inside a device call the watchdog flagged names the wedge.
NativeLoadError name_wedged_timeout(std::string_view name, bool timed_out, NativeLoadError e, const Handle& h);

struct LoadEnv {
  std::uint16_t port = 0;  // the search service's port; 0 while unknown
  LoadTimeouts timeouts;
  // The service's port now (0 while unknown), read again when a streamed read cannot connect, so
  // a stream follows the service to its new port after a respawn.
  std::function<std::uint16_t()> current_port;
  // The host's HTTP client for the service, for the head, the whole file and the streamed reads.
  HttpClientMaker make_client = sidecar::sidecar_http_client;
};

// The `NativeLoadInfo` object (with "damaged", what was lost, for a damaged file that plays only
// in part), or the refusal (already logged). An exception escaping the load's
// work is refused as "load_failed" like any other failure, never left to the dispatcher.
std::expected<nlohmann::ordered_json, NativeLoadError> native_audio_load(CommandEnv& env, const LoadEnv& load,
                                                                         const LoadArgs& args);

// The snapshot bytes, or the runtime's start error.
std::expected<std::vector<std::uint8_t>, std::string> native_audio_analysis(CommandEnv& env, std::uint64_t gen,
                                                                            std::uint64_t since_revision);

}  // namespace native_audio
