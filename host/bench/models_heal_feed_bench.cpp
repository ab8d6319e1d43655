// Cost of trusting a downloaded model archive, beside the reference tools in the same run:
// the streaming signature check against `minisign -V -H`, and the re-hash of a complete earlier
// download (the reuse check, no request) against `sha256sum`. Both read a 64 MiB file.
#include <benchmark/benchmark.h>

#include <optional>
#include <random>

#include "feed/download.h"
#include "models_heal/signature.h"
#include "support/minisign_tool.h"

namespace {

using namespace feed_test;

// 64 * 1,048,576 = 67,108,864 bytes. The archive's length, the size given to the download target
// and the throughput figures all use this constant, so they have to change together.
constexpr std::size_t kArchiveBytes = 64u << 20;

// Members initialise in declaration order: the key and both paths are built from dir, so dir must
// stay first.
struct Fixture {
    TempDir dir{"sonvex-feed-bench"};
    KeyPair key = make_keys(dir.path(), "bench");
    fs::path archive = dir / "models.tar.gz";
    fs::path sig = dir / "models.tar.gz.sig";
    std::string key_b64;
    std::string sig_text;
    std::string sha;

    Fixture() {
        std::string bytes(kArchiveBytes, '\0');
        // The fixed seed gives the same archive bytes on every run, which keeps results
        // comparable.
        std::mt19937 rng(3);
        for (auto& c : bytes) c = static_cast<char>(rng() & 0xff);
        write_file(archive, bytes);
        // The signature and the digest cover these exact bytes, so the archive must not change
        // after this point.
        sign(key, archive, sig, "bench");
        key_b64 = base64_of_file(key.pub);
        sig_text = read_file(sig);
        feed::Sha256 h;
        h.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        sha = h.finish_hex();
        write_file(feed::etag_sidecar(archive), "\"bench\"");
    }
};

// Built on first use and then shared, so the archive is generated and signed once per process,
// however often the library re-enters a benchmark to settle its iteration count.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Key and signature text are already in memory; only the archive is read from disk by path inside
// the loop.
void BM_VerifyArchiveStreaming(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto ok = models_heal::verify_minisign_file(f.key_b64, f.archive, f.sig_text);
        if (!ok) state.SkipWithError(ok.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveBytes));
}
// Wall time is reported because the reference tools work in child processes, whose CPU time this
// process's own clock would miss.
BENCHMARK(BM_VerifyArchiveStreaming)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceMinisignVerify(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        if (!minisign_accepts(f.key, f.archive, f.sig)) state.SkipWithError("minisign refused");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveBytes));
}
BENCHMARK(BM_ReferenceMinisignVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReuseCheckOfACompleteDownload(benchmark::State& state) {
    auto& f = fixture();
    // No server: a complete file with its tag is re-hashed and no request is made.
    auto net = feed::Net::create(feed::NetOptions{}).value();
    std::atomic<bool> cancel{false};
    // The digest and length describe the file the fixture wrote, and its tag lies beside it. The
    // .invalid domain never resolves, so a request made by mistake would fail and show up as a
    // benchmark error.
    feed::DownloadTarget target{"https://unused.invalid/models.tar.gz", f.archive, f.sha, kArchiveBytes};
    for (auto _ : state) {
        auto ok = feed::download_archive(net, target, cancel, nullptr);
        if (!ok) state.SkipWithError(ok.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveBytes));
}
BENCHMARK(BM_ReuseCheckOfACompleteDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each pass also pays for starting the tool, a cost the in-process check does not have.
void BM_ReferenceSha256sum(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        if (!run("sha256sum " + quoted(f.archive))) state.SkipWithError("sha256sum failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveBytes));
}
BENCHMARK(BM_ReferenceSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
