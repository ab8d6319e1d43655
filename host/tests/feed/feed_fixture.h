// What the download and fetch tests share: a scripted server, a client allowed to use plain http
// on 127.0.0.1, an archive of pseudo-random bytes with its digest, and the progress reports seen.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "feed/download.h"
#include "support/feed_server.h"
#include "support/minisign_tool.h"
#include "support/test_bytes.h"

namespace feed_test {

inline std::string sha256_hex(const std::string& bytes) {
    feed::Sha256 h;
    h.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return h.finish_hex();
}

inline feed::NetOptions test_options(feed::NetLimits limits = {}) {
    feed::NetOptions o;
    o.user_agent = "sonvex-models-heal/test";
    o.allow_http = true;
    o.limits = limits;
    return o;
}

// Sets the flag from another thread after a delay, as the cancel command would.
class CancelLater {
public:
    CancelLater(std::atomic<bool>& flag, std::chrono::milliseconds after)
        : thread_([&flag, after] {
              std::this_thread::sleep_for(after);
              flag.store(true);
          }) {}
    ~CancelLater() { thread_.join(); }

private:
    std::thread thread_;
};

struct FeedFixture : ::testing::Test {
    TempDir dir{"sonvex-feed-test"};
    std::string content = pseudo_random(300'000);
    std::string digest = sha256_hex(content);
    fs::path dest = dir / "models.download-test.tar.gz";
    fs::path etag_file = feed::etag_sidecar(dest);
    std::atomic<bool> cancel{false};
    std::vector<std::uint64_t> progress;
    std::optional<feed::Net> net;

    void SetUp() override { use_limits({}); }
    void use_limits(feed::NetLimits limits) {
        net.reset();
        net.emplace(feed::Net::create(test_options(limits)).value());
    }

    feed::DownloadTarget target(const FeedServer& s, const std::string& path = "/models.tar.gz") const {
        return {s.url(path), dest, digest, content.size()};
    }
    std::expected<void, std::string> download(const FeedServer& s, const std::string& path = "/models.tar.gz") {
        return feed::download_archive(*net, target(s, path), cancel, [this](std::uint64_t n) { progress.push_back(n); });
    }
    void leave_partial(std::size_t n, const std::string& etag) {
        write_file(dest, content.substr(0, n));
        if (!etag.empty()) write_file(etag_file, etag);
    }
};

}  // namespace feed_test
