/*
 * Fetches over HTTP either into memory or into a file that survives failed attempts.
 * download_archive looks at the file and its stored entity tag, decides whether to reuse it,
 * resume it or start over, and lets download_once make a single request. The outcome variant then
 * tells it to return or to wipe both files and try once more. The callbacks handed to Net::get
 * open the file, hash and write the chunks, and leave their reason for stopping in a shared
 * variable. Each attempt needs a fresh Sha256, because the digest must cover the file from its
 * first byte.
 */
#include "feed/download.h"
#include "feed/fd.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace feed {
namespace {

// Whole seconds print without a fraction, others with one decimal: 30000 ms gives "30", 1500 ms
// gives "1.5".
std::string seconds_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ms.count()) / 1000.0);
    return buf;
}

// Feeds the whole file to the hasher in 1 MiB reads; the system's error text on failure.
std::expected<void, std::string> hash_file(const fs::path& path, Sha256& hasher) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(sys_error(errno));
    std::vector<std::uint8_t> buf(READ_PIECE);
    while (true) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            // A signal may interrupt the read before any data arrives; that is no failure, so the
            // same read is tried again.
            if (errno == EINTR) continue;
            return std::unexpected(sys_error(errno));
        }
        if (n == 0) return {};
        hasher.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    }
}

// The first byte position of "bytes START-END/TOTAL".
std::optional<std::uint64_t> content_range_start(const std::string& value) {
    std::string_view v(value);
    if (!v.starts_with("bytes ")) return std::nullopt;
    v.remove_prefix(6);
    std::uint64_t start = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), start);
    if (ec != std::errc() || p == v.data() || p == v.data() + v.size() || *p != '-') return std::nullopt;
    return start;
}

// A strong tag of visible ASCII is kept for the next resume; anything else cannot be trusted.
bool storable_etag(const std::string& tag) {
    // If-Range requires a strong tag, so a weak one ("W/...") is useless for resuming. The
    // character range below also leaves out spaces and line breaks, so the tag fits one header
    // line and survives the trimming in read_etag.
    if (tag.empty() || tag.starts_with("W/")) return false;
    for (unsigned char c : tag) {
        if (c < 0x21 || c > 0x7e) return false;
    }
    return true;
}

// The error_code overload keeps a missing file or a failed removal from throwing.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

struct Sha256::State {
    crypto_hash_sha256_state st;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { crypto_hash_sha256_init(&state_->st); }
Sha256::~Sha256() = default;
void Sha256::update(std::span<const std::uint8_t> bytes) {
    crypto_hash_sha256_update(&state_->st, bytes.data(), bytes.size());
}
// Ends the hash: the libsodium state is used up afterwards, so neither update nor a second
// finish_hex may follow.
std::string Sha256::finish_hex() {
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state_->st, digest);
    return hex(digest);
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High half first, so 0x0f becomes "0f" and each byte keeps its leading zero.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

fs::path etag_sidecar(const fs::path& dest) {
    fs::path name = dest.filename();
    return dest.parent_path() / (name.string() + ".etag");
}

std::optional<std::string> read_etag(const fs::path& etag_file) {
    std::ifstream in(etag_file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = ss.str();
    // Entity tags are ASCII; anything that is not (hence not UTF-8 either) is no tag.
    for (unsigned char c : text) {
        if (c >= 0x80) return std::nullopt;
    }
    std::size_t b = text.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return std::string();
    std::size_t e = text.find_last_not_of(" \t\r\n\v\f");
    // Both positions are inclusive, hence the + 1: in " ab\n" b is 1 and e is 2, which keeps two
    // characters.
    return text.substr(b, e - b + 1);
}

// Collects the body through the two callbacks and turns every way the transfer can end into a
// text. A callback refuses by returning false, which comes back as StoppedByCaller.
std::expected<std::vector<std::uint8_t>, std::string> fetch_small(Net& net, const std::string& url,
                                                                   const std::atomic<bool>* cancel) {
    const NetOptions& o = net.options();
    std::vector<std::uint8_t> body;
    bool over_cap = false;
    long status = 0;
    GetWait wait{cancel, o.limits.small_chunk, o.limits.small_total};
    GetResult r = net.get(
        url, "", {}, wait,
        [&](const ResponseHead& h) {
            status = h.status;
            return status >= 200 && status <= 299;
        },
        [&](std::span<const std::uint8_t> chunk) {
            // Checked before the chunk is stored, so the body never grows past the cap; a body of
            // exactly SMALL_FETCH_CAP bytes is still accepted.
            if (body.size() + chunk.size() > SMALL_FETCH_CAP) {
                over_cap = true;
                return false;
            }
            body.insert(body.end(), chunk.begin(), chunk.end());
            return true;
        });
    switch (r.end) {
        case GetEnd::Complete: return body;
        case GetEnd::StoppedByCaller:
            // Both callbacks end in StoppedByCaller; over_cap tells an oversized body from a
            // refused status.
            if (over_cap) return std::unexpected(url + " exceeds the " + std::to_string(SMALL_FETCH_CAP) + "-byte cap");
            return std::unexpected(o.server + " returned " + status_text(status) + " for " + url);
        case GetEnd::Cancelled: return std::unexpected(std::string("download cancelled"));
        case GetEnd::HeadTimeout: return std::unexpected("timed out reaching the " + o.server + " (" + url + ")");
        case GetEnd::SendFailed:
            return std::unexpected("could not reach the " + o.server + " (" + url + "): " + r.detail);
        case GetEnd::Stalled: return std::unexpected("download of " + url + " stalled");
        case GetEnd::TooLong:
            return std::unexpected("download of " + url + " did not finish within " +
                                   seconds_text(o.limits.small_total) + " s");
        case GetEnd::ReadFailed:
        // No expected length is known here, so a cut body is an error, unlike in download_once.
        case GetEnd::BodyCut: return std::unexpected("download of " + url + " failed: " + r.detail);
    }
    return std::unexpected(std::string("unreachable"));
}

// The callbacks do the file work while Net::get runs; the length and digest are judged only after
// the file has been closed. The hasher must be fresh, since a resumed attempt first feeds it the
// bytes already on disk.
AttemptOutcome download_once(Net& net, const DownloadTarget& target, bool resume, std::uint64_t existing,
                             const std::optional<std::string>& etag, const fs::path& etag_file,
                             const std::atomic<bool>& cancel, const Progress& progress, Sha256& hasher) {
    const NetOptions& o = net.options();
    std::vector<std::string> headers;
    std::string range;
    // With 400 bytes on disk the range is "400-". If-Range makes the server answer 206 only while
    // the tag still matches and otherwise send the whole file as 200, so bytes of two versions are
    // not joined.
    if (resume && etag) {
        range = std::to_string(existing) + "-";
        headers.push_back("If-Range: " + *etag);
    }
    Fd out;
    std::uint64_t count = 0;
    std::optional<AttemptOutcome> decided;  // set by a callback that stops the transfer

    auto on_head = [&](const ResponseHead& h) -> bool {
        // Also the answer to a resume the server did not honour, so the file is always started
        // from zero here.
        if (h.status == 200) {
            out.reset(::open(target.dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            if (!out.ok()) {
                decided = AttemptFailed{sys_error(errno)};
                return false;
            }
            // The tag is stored before the body arrives, so an interrupted transfer can be resumed
            // later. It comes after the truncation, so the new tag is never paired with old bytes.
            // Without a usable tag the old sidecar must go, as it describes content that has just
            // been discarded.
            const std::string* tag = h.header("etag");
            if (tag && storable_etag(*tag)) {
                std::ofstream(etag_file, std::ios::binary | std::ios::trunc) << *tag;
            } else {
                remove_quietly(etag_file);
            }
            count = 0;
            return true;
        }
        if (h.status == 206 && !range.empty()) {
            // Appending is only right when the answer continues exactly where the file ends.
            const std::string* cr = h.header("content-range");
            auto start = cr ? content_range_start(*cr) : std::nullopt;
            if (!start || *start != existing) {
                decided = AttemptRestart{"the server resumed at " + (cr ? "'" + *cr + "'" : std::string("no range")) +
                                         " instead of byte " + std::to_string(existing)};
                return false;
            }
            // The digest covers the whole file, so the kept bytes go in before the first new
            // chunk. This waits until the server has agreed to resume; after a 200 they must not
            // be in the hash.
            if (auto hashed = hash_file(target.dest, hasher); !hashed) {
                decided = AttemptFailed{hashed.error()};
                return false;
            }
            // No O_CREAT: if the file has vanished since it was measured, the open fails instead
            // of starting a new file in the middle of the content.
            out.reset(::open(target.dest.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            if (!out.ok()) {
                decided = AttemptFailed{sys_error(errno)};
                return false;
            }
            count = existing;
            return true;
        }
        decided = AttemptFailed{o.server + " returned " + std::to_string(h.status) + " for " + target.url};
        return false;
    };
    auto on_data = [&](std::span<const std::uint8_t> chunk) -> bool {
        hasher.update(chunk);
        if (!write_all(out.get(), chunk)) {
            // Part of the chunk may already be in the file, so the outcome asks for a restart
            // rather than a resume.
            decided = AttemptRestart{"could not write download: " + sys_error(errno)};
            return false;
        }
        count += chunk.size();
        // With a size of 100 and 90 bytes held, a chunk of 20 makes 110 and ends the attempt; no
        // later data could repair the file.
        if (count > target.size) {
            decided = AttemptRestart{"download exceeds expected size " + std::to_string(target.size) + " bytes"};
            return false;
        }
        if (progress) progress(count);
        return true;
    };

    // There is no total limit: a large archive may take as long as it needs while data keeps
    // arriving within archive_chunk.
    GetWait wait{&cancel, o.limits.archive_chunk, std::nullopt};
    GetResult r = net.get(target.url, range, headers, wait, on_head, on_data);
    // Must come before the switch: a callback's stop shows there only as StoppedByCaller, while
    // the real reason is in decided.
    if (decided) return *decided;
    switch (r.end) {
        case GetEnd::Complete:
        case GetEnd::BodyCut: break;  // a short body is judged by its length below
        case GetEnd::Cancelled: return AttemptCancelled{};
        case GetEnd::HeadTimeout: return AttemptFailed{"timed out reaching the " + o.server};
        case GetEnd::SendFailed: return AttemptFailed{"could not reach the " + o.server + ": " + r.detail};
        case GetEnd::Stalled:
            return AttemptFailed{"download stalled (no data for " + seconds_text(o.limits.archive_chunk) + "s)"};
        case GetEnd::TooLong:
        case GetEnd::StoppedByCaller:
        case GetEnd::ReadFailed: return AttemptFailed{"download interrupted: " + r.detail};
    }
    // Closed before the verdict, because a write error may be reported only by close.
    if (out.close() != 0) return AttemptFailed{sys_error(errno)};
    // Only a short file gets here, as on_data stops a long one. It counts as failed, not
    // worthless, so the bytes stay for a resume.
    if (count != target.size) {
        return AttemptFailed{"download incomplete (" + std::to_string(count) + " of " + std::to_string(target.size) +
                             " bytes)"};
    }
    std::string got = hasher.finish_hex();
    // The length is right but the content is wrong, so there is nothing left to resume and only a
    // new download can help.
    if (got != target.sha256) return AttemptRestart{"downloaded archive hash mismatch (got " + got + ")"};
    return AttemptComplete{};
}

std::expected<void, std::string> download_archive(Net& net, const DownloadTarget& target,
                                                  const std::atomic<bool>& cancel, const Progress& progress) {
    const fs::path etag_file = etag_sidecar(target.dest);
    // Allows one restart, so the loop makes at most two attempts.
    bool may_restart = true;
    while (true) {
        std::error_code ec;
        std::uint64_t existing = 0;
        // A missing file sets ec and leaves existing at 0, which leads to a plain full download.
        if (auto n = fs::file_size(target.dest, ec); !ec) existing = n;
        std::optional<std::string> etag = read_etag(etag_file);
        // For a size of 1000, 400 bytes with a tag are resumed. 1200 bytes cannot be the start of
        // the archive, and without a tag a changed file would go unnoticed; both are fetched
        // whole, and the 200 answer truncates the file.
        const bool resume = existing >= 1 && existing <= target.size && etag.has_value();

        AttemptOutcome outcome;
        if (existing == target.size && resume) {
            // A complete earlier download costs one read and no request.
            Sha256 hasher;
            if (auto hashed = hash_file(target.dest, hasher); !hashed) {
                outcome = AttemptFailed{hashed.error()};
            } else if (std::string got = hasher.finish_hex(); got == target.sha256) {
                if (progress) progress(target.size);
                outcome = AttemptComplete{};
            } else {
                outcome = AttemptRestart{"existing download hash mismatch (got " + got + ")"};
            }
        } else {
            Sha256 hasher;
            outcome = download_once(net, target, resume, existing, etag, etag_file, cancel, progress, hasher);
        }

        if (std::holds_alternative<AttemptComplete>(outcome)) return {};
        if (auto* f = std::get_if<AttemptFailed>(&outcome)) return std::unexpected(f->message);
        if (std::holds_alternative<AttemptCancelled>(outcome)) return std::unexpected(std::string("download cancelled"));
        const std::string& message = std::get<AttemptRestart>(outcome).message;
        if (!may_restart) return std::unexpected(message);
        std::fprintf(stderr, "%s discarding partial download: %s\n", net.options().log_tag.c_str(), message.c_str());
        // With both files gone, the next turn finds no bytes and no tag and sends a request
        // without a range.
        remove_quietly(target.dest);
        remove_quietly(etag_file);
        may_restart = false;
    }
}

}  // namespace feed
