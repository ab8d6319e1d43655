// The network side of a heal: the client it builds, the signed manifest it fetches and checks
// (signature, contents, and the serial against replay), and the archive download with its
// attempt policy. Everything blocks the heal thread and honours the cancel flag in every wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "feed/download.h"
#include "models_heal/manifest.h"
#include "models_heal/model_feed.h"

namespace models_heal {

// The client of one heal run: user agent "sonvex-models-heal/<version>", https only unless the
// download source allowed plain http.
feed::NetOptions heal_net_options(std::string_view app_version, bool allow_http);

// parent/"models.download-<tag>.tar.gz": where the archive is downloaded, whatever its feed name.
std::filesystem::path archive_download_path(const std::filesystem::path& parent);

// parent/"models.serial-<tag>": the highest manifest serial this installation accepted.
std::filesystem::path serial_file(const std::filesystem::path& parent);
// Refuses a serial below the recorded one; records a higher one (atomically).
std::expected<void, std::string> accept_serial(const std::filesystem::path& file, std::uint64_t serial);

// Fetches the manifest's signature and the manifest, verifies and parses it and checks its serial.
std::expected<ParsedManifest, std::string> fetch_manifest(feed::Net& net, const std::string& models_base,
                                                          const std::string& pubkey,
                                                          const std::filesystem::path& serial_path,
                                                          const std::atomic<bool>* cancel);

// Sleeps for the pause, or less when the cancel flag is set meanwhile.
using Pause = std::function<void(std::chrono::milliseconds, const std::atomic<bool>&)>;
void cancellable_pause(std::chrono::milliseconds pause, const std::atomic<bool>& cancel);

// Up to three download_archive calls, after pauses of 0, 2 and 5 s; a cancelled one ends them.
std::expected<void, std::string> download_with_attempts(feed::Net& net, const feed::DownloadTarget& target,
                                                        const std::atomic<bool>& cancel,
                                                        const feed::Progress& progress,
                                                        const Pause& pause = cancellable_pause);

}  // namespace models_heal
