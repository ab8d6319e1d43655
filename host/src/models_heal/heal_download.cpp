/*
 * Fetches the signed model manifest and downloads the model archive, and supplies the file names
 * and network options for that work. A manifest passes the signature check, parsing and the serial
 * check in that order, and reaches the caller only when all three succeed. The accepted serial is
 * kept in a small text file, so the refusal of older manifests outlasts a restart. The archive
 * download makes up to three attempts, with pauses between them that watch the cancel flag.
 */
#include "models_heal/heal_download.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "diagnostics/sidecar_output_intake.h"
#include "models_heal/models_dir.h"
#include "models_heal/signature.h"

namespace fs = std::filesystem;

namespace models_heal {
namespace {

std::optional<std::uint64_t> read_serial(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    std::string_view t = models_dir::trim_white_space(text);
    std::uint64_t v = 0;
    // The number must fill the whole text: "42" gives 42, while "42x", an empty text or a value
    // beyond 64 bits gives none.
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

}  // namespace

feed::NetOptions heal_net_options(std::string_view app_version, bool allow_http) {
    feed::NetOptions o;
    o.user_agent = "sonvex-models-heal/" + std::string(app_version);
    o.allow_http = allow_http;
    return o;
}

fs::path archive_download_path(const fs::path& parent) {
    return parent / ("models.download-" + std::string(MODELS_VERSION) + ".tar.gz");
}

fs::path serial_file(const fs::path& parent) { return parent / ("models.serial-" + std::string(MODELS_VERSION)); }

// With 7 on record, 6 is refused, 7 passes without a write and 8 replaces the record. A serial
// that cannot be recorded is an error as well, so the caller must not use that manifest.
std::expected<void, std::string> accept_serial(const fs::path& file, std::uint64_t serial) {
    std::optional<std::uint64_t> known = read_serial(file);
    if (known && serial < *known) {
        return std::unexpected("model manifest serial " + std::to_string(serial) + " is older than serial " +
                               std::to_string(*known) + ", which this installation already accepted; " +
                               "refusing a replayed manifest");
    }
    if (known && serial == *known) return {};
    // Written beside the record and then renamed over it, so a failed write leaves the earlier
    // serial in place.
    fs::path tmp = file;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << serial;
        // Brings a buffered write error to light before the test below; the end of the block then
        // closes the file ahead of the rename.
        out.flush();
        if (!out) {
            std::error_code ignore;
            fs::remove(tmp, ignore);
            return std::unexpected("could not record the model manifest serial in " + file.string());
        }
    }
    std::error_code ec;
    fs::rename(tmp, file, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return std::unexpected("could not record the model manifest serial in " + file.string());
    }
    return {};
}

std::expected<ParsedManifest, std::string> fetch_manifest(feed::Net& net, const std::string& models_base,
                                                          const std::string& pubkey, const fs::path& serial_path,
                                                          const std::atomic<bool>* cancel) {
    auto sig = feed::fetch_small(net, models_base + "manifest.json.sig", cancel);
    if (!sig) return std::unexpected(sig.error());
    std::string_view sig_text(reinterpret_cast<const char*>(sig->data()), sig->size());
    if (!diagnostics::utf8_lossy::valid(sig_text)) return std::unexpected(std::string("manifest signature is not text"));
    auto body = feed::fetch_small(net, models_base + "manifest.json", cancel);
    if (!body) return std::unexpected(body.error());
    // Must come before parsing and the serial step: otherwise an unsigned manifest with a huge
    // serial could be recorded and block every genuine one after it.
    if (auto ok = verify_minisign_bytes(pubkey, *body, sig_text); !ok) return std::unexpected(ok.error());
    auto parsed = parse_manifest(*body);
    if (!parsed) return std::unexpected(parsed.error());
    if (auto ok = accept_serial(serial_path, parsed->serial); !ok) return std::unexpected(ok.error());
    return parsed;
}

void cancellable_pause(std::chrono::milliseconds pause, const std::atomic<bool>& cancel) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!cancel.load(std::memory_order_acquire)) {
        auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        // Sleeps in slices of at most 100 ms, so a cancel is noticed within about that time; a 250
        // ms pause takes roughly 100, 100 and 50.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(100)));
    }
}

std::expected<void, std::string> download_with_attempts(feed::Net& net, const feed::DownloadTarget& target,
                                                        const std::atomic<bool>& cancel,
                                                        const feed::Progress& progress, const Pause& pause) {
    using std::chrono::milliseconds;
    // Indexed by attempt - 1: the first attempt starts at once, the second after 2 s, the third
    // after 5 s.
    const milliseconds pauses[] = {milliseconds(0), milliseconds(2000), milliseconds(5000)};
    std::string last;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (pauses[attempt - 1].count() > 0) {
            pause(pauses[attempt - 1], cancel);
            // The pause reports nothing back, so the flag is read again before another attempt
            // starts.
            if (cancel.load(std::memory_order_acquire)) return std::unexpected(std::string("download cancelled"));
        }
        auto done = feed::download_archive(net, target, cancel, progress);
        if (done) return {};
        last = done.error();
        // A cancel is recognised by the error's wording alone; it ends the attempts without a log
        // line, and its text goes to the caller unchanged.
        if (last.find("cancelled") != std::string::npos) break;
        std::fprintf(stderr, "%s download attempt %d failed: %s\n", net.options().log_tag.c_str(), attempt, last.c_str());
    }
    return std::unexpected(last);
}

}  // namespace models_heal
