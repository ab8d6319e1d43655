// The updater plug-in behind the page's update flow: check the bound feed for a higher version,
// download the release's archive with progress and verify it against the configured key before
// anything is unpacked, and install it by exchanging the bundle's folder (updater_install.h).
// Offers and downloaded archives are resources the page holds by id until it installs or closes
// them. Every call blocks its caller, so the shell runs them on its blocking pool; any thread may
// call, and cancel() from another thread ends a running check or download at its next look.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "feed/http_get.h"
#include "feed/minisign.h"
#include "feed/platform_key.h"
#include "platform/updater_feed.h"
#include "platform/updater_install.h"

namespace platform::updater {

inline constexpr std::uint64_t kMaxArchiveBytes = 1024ull * 1024 * 1024;
// Progress goes to the page at most once per this many bytes (the page adds the chunk lengths up).
inline constexpr std::uint64_t kProgressStep = 256 * 1024;
inline constexpr std::string_view kDownloadPrefix = "update.download-";

struct Settings {
    std::vector<std::string> endpoints;                     // after the binding to this major
    std::expected<feed::minisign::PublicKey, std::string> key = std::unexpected(std::string("no key"));
    bool allow_http = false;                                // the insecure-transport setting (tests)
    std::string current_version;
    std::string platform = std::string(feed::PLATFORM_KEY);
    std::filesystem::path program;   // <bundle>/sonvex-ornit, as captured at start-up
    std::filesystem::path work_dir;  // where downloads wait for their install
    std::uint64_t max_archive_bytes = kMaxArchiveBytes;
    InstallSteps steps;
    FolderProbe probe = system_probe();
};

// A message for the page's download channel.
using ChannelFn = std::function<void(const nlohmann::ordered_json&)>;

class Updater {
public:
    explicit Updater(Settings settings);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // The page's offer {rid, currentVersion, version, date, body, rawJson, installBlocked}, or null
    // when the feed offers nothing newer. `timeout` bounds each endpoint's request.
    std::expected<nlohmann::ordered_json, std::string> check(std::chrono::milliseconds timeout);
    // Downloads and verifies the offer's archive; answers the id of the downloaded bytes. The
    // channel gets {"event":"Started","data":{"contentLength"}}, {"event":"Progress","data":
    // {"chunkLength"}} and, once verified, {"event":"Finished"}.
    std::expected<std::uint64_t, std::string> download(std::uint64_t offer_rid, const ChannelFn& on_event);
    // Verifies the downloaded archive again and installs it over the running bundle.
    std::expected<void, std::string> install(std::uint64_t offer_rid, std::uint64_t bytes_rid);
    // Releases an offer (with its downloads) or a download; their files are removed.
    std::expected<void, std::string> close(std::uint64_t rid);
    void cancel() { cancel_.store(true); }

    // Why this bundle cannot be updated in place, if it cannot.
    std::optional<std::string> install_blocked_reason() const;

private:
    struct Offer {
        Release release;
        bool downloading = false;
    };
    struct Download {
        std::filesystem::path file;
        std::uint64_t offer_rid = 0;
    };

    std::expected<Release, std::string> offer_release(std::uint64_t rid);
    feed::NetOptions net_options() const;
    // The signature parsed, naming this release and platform, and by our key.
    std::expected<feed::minisign::StreamVerifier, std::string> start_verifier(const Release& release) const;
    std::expected<void, std::string> verify_file(const std::filesystem::path& file, const Release& release) const;
    static std::string mismatch(const std::string& reason);

    Settings settings_;
    std::atomic<bool> cancel_{false};
    mutable std::mutex mu_;  // guards the tables and next_rid_; never held across a request or a file
    std::uint64_t next_rid_ = 1;
    std::map<std::uint64_t, Offer> offers_;
    std::map<std::uint64_t, Download> downloads_;
};

}  // namespace platform::updater
