/*
 * Carries an update from offer to installed bundle in three calls that share two tables. A check
 * stores the release it picked as an offer; a download needs that offer's id, streams the archive
 * into a private file while feeding the signature verifier, and records the file once the
 * signature holds; an install needs both ids, verifies the file from disk again and hands it to
 * the bundle exchange. Offers and downloads draw their ids from one counter, so an id names one
 * resource across both tables. The mutex guards tables and counter, and is released before network
 * transfers and signature checks.
 */
#include "platform/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "feed/download.h"
#include "feed/fd.h"
#include "feed/http_get.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace platform::updater {

namespace {

// Failures are dropped: this is cleanup, often on the way to reporting another error, which a
// throw from here would replace.
void remove_quietly(const fs::path& p) {
    std::error_code ignore;
    fs::remove(p, ignore);
}

// None when the header is missing, empty, too large for 64 bits or followed by other text: "1200"
// gives 1200, "1200 bytes" gives none. Callers must then do without a size.
std::optional<std::uint64_t> content_length(const feed::ResponseHead& head) {
    const std::string* v = head.header("content-length");
    if (!v) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
    return n;
}

// The "data" member is left out altogether when none is given, so "Finished" goes out as
// {"event":"Finished"}.
json event(const char* name, std::optional<json> data = std::nullopt) {
    json e = {{"event", name}};
    if (data) e["data"] = std::move(*data);
    return e;
}

// Whole MiB, rounded down: 1,572,864 bytes read as "1 MiB". For messages only; limits are compared
// in bytes.
std::string size_text(std::uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

}  // namespace

Updater::Updater(Settings settings) : settings_(std::move(settings)) {
    // Downloads of earlier runs that never reached their install (one instance runs at a time).
    std::error_code ec;
    // The error_code overloads keep a missing or unreadable folder from throwing out of the
    // constructor; the loop then simply ends. Only names with our prefix go, so other files in the
    // folder stay.
    for (fs::directory_iterator it(settings_.work_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(kDownloadPrefix)) remove_quietly(it->path());
    }
}

// Downloads do not outlive the object: the tables that give their files an id are lost with it.
Updater::~Updater() {
    std::lock_guard lock(mu_);
    for (const auto& [rid, d] : downloads_) remove_quietly(d.file);
}

// Shared by check and download, so both follow the same transport rule. A check then tightens the
// time limits on its own copy.
feed::NetOptions Updater::net_options() const {
    feed::NetOptions options;
    options.user_agent = "sonvex-ornit/" + settings_.current_version;
    options.allow_http = settings_.allow_http;
    options.server = "update server";
    options.log_tag = "[updater]";
    return options;
}

// Doubles as the test for the offer's `installBlocked`: a program path that lies in no usable
// bundle blocks an install just as the folder probe does, with that error as the reason.
std::optional<std::string> Updater::install_blocked_reason() const {
    auto bundle = bundle_of(settings_.program);
    if (!bundle) return bundle.error();
    return install_blocked(*bundle, settings_.probe);
}

std::expected<json, std::string> Updater::check(std::chrono::milliseconds timeout) {
    // Looked at before any request, because a download of the offer would be refused for the same
    // key later.
    if (!settings_.key) return std::unexpected("the update key of this build is unusable: " + settings_.key.error());
    if (settings_.endpoints.empty()) return std::unexpected(std::string("no update feed is configured for this build"));
    feed::NetOptions options = net_options();
    // The caller's timeout may shorten the connect limit but not lengthen it, while the other
    // limits are replaced by it outright.
    options.limits.connect = std::min(options.limits.connect, timeout);
    options.limits.head = options.limits.small_chunk = options.limits.small_total = timeout;

    std::string last_error;
    // Endpoints are tried in order until one gives a usable feed. A failed fetch or a feed that
    // cannot be read moves on to the next; a readable feed with nothing newer ends the search with
    // null, even if later endpoints remain. When all fail, the caller hears the last one's error.
    for (const auto& endpoint : settings_.endpoints) {
        auto net = feed::Net::create(options);
        if (!net) return std::unexpected(net.error());
        auto bytes = feed::fetch_small(*net, endpoint, &cancel_);
        if (!bytes) {
            last_error = bytes.error();
            continue;
        }
        auto picked = pick_release(*bytes, settings_.current_version, settings_.platform);
        if (!picked) {
            last_error = picked.error();
            continue;
        }
        if (!*picked) return json(nullptr);
        Release& r = **picked;
        // Built before the release is moved into the table below, since it copies its fields, and
        // before the lock, since the install check looks at the file system.
        json offer = {{"currentVersion", settings_.current_version},
                      {"version", r.version},
                      {"date", r.pub_date ? json(*r.pub_date) : json(nullptr)},
                      {"body", r.notes},
                      {"rawJson", r.raw},
                      {"installBlocked", install_blocked_reason().has_value()}};
        std::lock_guard lock(mu_);
        // The id is taken and the offer stored under one lock, so no other thread can get the same
        // id.
        const std::uint64_t rid = next_rid_++;
        offers_[rid] = Offer{std::move(r)};
        offer["rid"] = rid;
        return offer;
    }
    return std::unexpected(last_error);
}

// Claims the offer for one download. Test and mark happen under the same lock, so of two
// simultaneous calls one gets the release and the other the error. The release is returned as a
// copy, which stays valid if the offer is closed meanwhile.
std::expected<Release, std::string> Updater::offer_release(std::uint64_t rid) {
    std::lock_guard lock(mu_);
    auto it = offers_.find(rid);
    if (it == offers_.end()) return std::unexpected("no update offer has the resource id " + std::to_string(rid));
    if (it->second.downloading) return std::unexpected(std::string("this update is already being downloaded"));
    it->second.downloading = true;
    return it->second.release;
}

std::expected<std::uint64_t, std::string> Updater::download(std::uint64_t offer_rid, const ChannelFn& on_event) {
    auto release = offer_release(offer_rid);
    if (!release) return std::unexpected(release.error());
    // Gives the claim back on every way out, so that a failed download can be tried again. The
    // offer is looked up anew because it may have been closed during the transfer. It takes the
    // mutex itself, so it must not run while this function holds it.
    struct Done {
        Updater& u;
        std::uint64_t rid;
        ~Done() {
            std::lock_guard lock(u.mu_);
            if (auto it = u.offers_.find(rid); it != u.offers_.end()) it->second.downloading = false;
        }
    } done{*this, offer_rid};

    // Before a byte is fetched: the signature must be ours and name the release it is offered as.
    auto verifier = start_verifier(*release);
    if (!verifier) return std::unexpected(verifier.error());

    std::error_code ec;
    fs::create_directories(settings_.work_dir, ec);
    std::uint64_t file_rid;
    {
        std::lock_guard lock(mu_);
        file_rid = next_rid_++;
    }
    // Process id and resource id make the name unique, as in "update.download-4242-7.tar.gz". The
    // prefix is what the constructor looks for when it clears leftovers.
    const fs::path file = settings_.work_dir / (std::string(kDownloadPrefix) + std::to_string(::getpid()) + "-" +
                                                std::to_string(file_rid) + ".tar.gz");
    feed::Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out.ok()) return std::unexpected("could not store the update: " + feed::sys_error(errno));
    // Every failure after the file exists must leave through here, or a partial archive stays in
    // the folder until the next start.
    auto fail = [&](std::string why) {
        out.close();
        remove_quietly(file);
        return std::unexpected(std::move(why));
    };

    const feed::NetOptions options = net_options();
    auto net = feed::Net::create(options);
    if (!net) return fail(net.error());

    // Set just before a callback returns false, because the transfer's own result cannot tell why
    // we ended it.
    std::optional<std::string> stopped;  // why a callback ended the transfer
    std::uint64_t count = 0, unsent = 0;
    auto on_head = [&](const feed::ResponseHead& h) {
        if (h.status != 200) {
            stopped = "the update server returned " + feed::status_text(h.status) + " for " + release->url;
            return false;
        }
        auto length = content_length(h);
        // Refuses an oversized archive before any of it is written. A missing or unreadable length
        // passes, and the running count below sets the bound instead.
        if (length && *length > settings_.max_archive_bytes) {
            stopped = "the update is " + size_text(*length) + ", more than the " +
                      size_text(settings_.max_archive_bytes) + " an update may be — refusing it";
            return false;
        }
        on_event(event("Started", json{{"contentLength", length ? json(*length) : json(nullptr)}}));
        return true;
    };
    auto on_data = [&](std::span<const std::uint8_t> chunk) {
        // Counted before the write, so the file never grows past the limit whatever length the
        // server announced; exactly the limit is still accepted.
        count += chunk.size();
        if (count > settings_.max_archive_bytes) {
            stopped = "the update is larger than the " + size_text(settings_.max_archive_bytes) +
                      " an update may be — refusing it";
            return false;
        }
        if (!feed::write_all(out.get(), chunk)) {
            stopped = "could not store the update: " + feed::sys_error(errno);
            return false;
        }
        // The verifier sees the chunks in the order they are written, so its verdict covers the
        // same bytes as the file.
        verifier->update(chunk);
        unsent += chunk.size();
        // With chunks of 100 KiB nothing is sent for the first two; the third brings the sum to
        // 300 KiB and one event carries all 307200 bytes.
        if (unsent >= kProgressStep) {
            on_event(event("Progress", json{{"chunkLength", unsent}}));
            unsent = 0;
        }
        return true;
    };
    feed::GetWait wait{&cancel_, options.limits.archive_chunk, std::nullopt};
    feed::GetResult r = net->get(release->url, "", {}, wait, on_head, on_data);
    // Comes before the switch, which would report our own stop as a mere interruption or similar
    // and lose the reason.
    if (stopped) return fail(*stopped);
    switch (r.end) {
        case feed::GetEnd::Complete: break;
        case feed::GetEnd::Cancelled: return fail("the update download was cancelled");
        case feed::GetEnd::HeadTimeout: return fail("timed out reaching the update server (" + release->url + ")");
        case feed::GetEnd::SendFailed: return fail("could not reach the update server (" + release->url + "): " + r.detail);
        case feed::GetEnd::Stalled: return fail("the update download stalled");
        default: return fail("the update download was interrupted: " + r.detail);
    }
    // Sends what was left below the step, so the chunk lengths add up to the full size.
    if (unsent > 0) on_event(event("Progress", json{{"chunkLength", unsent}}));
    // Write errors may show only at the flush or the close, so both must succeed before the
    // download counts as stored.
    if (::fsync(out.get()) != 0 || out.close() != 0) return fail("could not store the update: " + feed::sys_error(errno));
    if (auto verified = verifier->finish(); !verified) {
        return fail(mismatch(verified.error()));
    }
    {
        std::lock_guard lock(mu_);
        // Entered only after the signature held, so an id in this table stands for an archive that
        // was verified once. From here the table is responsible for the file, through install,
        // close or the destructor.
        downloads_[file_rid] = Download{file, offer_rid};
    }
    on_event(event("Finished"));
    return file_rid;
}

// Common to download and install, so both apply the same rules. A fresh verifier is made for each
// pass, as it gathers state from the bytes it is fed.
std::expected<feed::minisign::StreamVerifier, std::string> Updater::start_verifier(const Release& release) const {
    if (!settings_.key) return std::unexpected("the update key of this build is unusable: " + settings_.key.error());
    auto sig = feed::minisign::parse_signature(release.signature);
    if (!sig) return std::unexpected("the update's signature is unreadable: " + sig.error());
    // Compares the signed names with the offer, which came from an unsigned feed: a genuine
    // signature for 1.2.0 is refused under an offer of 1.3.0.
    if (auto same = check_signed_release(sig->trusted_comment, release.version, settings_.platform); !same) {
        return std::unexpected(same.error());
    }
    auto verifier = feed::minisign::StreamVerifier::start(*settings_.key, *sig);
    if (!verifier) return std::unexpected("the update's signature is refused: " + verifier.error());
    return verifier;
}

std::string Updater::mismatch(const std::string& reason) {
    return "the update's signature does not match its archive — refusing it (" + reason + ")";
}

std::expected<void, std::string> Updater::verify_file(const fs::path& file, const Release& release) const {
    auto verifier = start_verifier(release);
    if (!verifier) return std::unexpected(verifier.error());
    feed::Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) return std::unexpected("could not read the downloaded update: " + feed::sys_error(errno));
    // Read in pieces, so memory use does not grow with the archive.
    std::vector<std::uint8_t> buf(feed::READ_PIECE);
    while (true) {
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        // A read interrupted by a signal has delivered nothing and is repeated; treating it as an
        // error would fail a good file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected("could not read the downloaded update: " + feed::sys_error(errno));
        if (n == 0) break;
        verifier->update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    }
    if (auto verified = verifier->finish(); !verified) {
        return std::unexpected(mismatch(verified.error()));
    }
    return {};
}

std::expected<void, std::string> Updater::install(std::uint64_t offer_rid, std::uint64_t bytes_rid) {
    // Both are copied out under the lock, so the long verification and install below run without
    // blocking other calls.
    Download d;
    Release release;
    {
        std::lock_guard lock(mu_);
        auto offer = offers_.find(offer_rid);
        if (offer == offers_.end()) {
            return std::unexpected("no update offer has the resource id " + std::to_string(offer_rid));
        }
        auto it = downloads_.find(bytes_rid);
        // The download must belong to this very offer; otherwise one release's archive would be
        // checked against another's signature.
        if (it == downloads_.end() || it->second.offer_rid != offer_rid) {
            return std::unexpected("no download of this update has the resource id " + std::to_string(bytes_rid));
        }
        d = it->second;
        release = offer->second.release;
    }
    auto bundle = bundle_of(settings_.program);
    if (!bundle) return std::unexpected("the update cannot be installed: " + bundle.error());
    // The file waited in our folder since its download; what is unpacked is checked once more.
    if (auto verified = verify_file(d.file, release); !verified) return verified;
    // On failure the table entry and the file are kept, so the install can be tried again without
    // a new download.
    if (auto installed = install_bundle(d.file, *bundle, settings_.steps, settings_.probe); !installed) {
        return installed;
    }
    std::fprintf(stderr, "[updater] installed %s into %s\n", release.version.c_str(), bundle->c_str());
    std::lock_guard lock(mu_);
    // `d` is a copy, so its path is still usable after the entry is gone. The offer itself stays
    // until it is closed.
    downloads_.erase(bytes_rid);
    remove_quietly(d.file);
    return {};
}

std::expected<void, std::string> Updater::close(std::uint64_t rid) {
    std::lock_guard lock(mu_);
    // Offers are tried first, then downloads. With offer 1 and its download 2, close(1) drops both
    // and a later close(2) reports an unknown id; close(2) alone leaves the offer in place.
    if (offers_.erase(rid) > 0) {
        // The offer's downloads can never be installed now.
        std::erase_if(downloads_, [rid](const auto& d) {
            if (d.second.offer_rid != rid) return false;
            remove_quietly(d.second.file);
            return true;
        });
        return {};
    }
    if (auto it = downloads_.find(rid); it != downloads_.end()) {
        remove_quietly(it->second.file);
        downloads_.erase(it);
        return {};
    }
    return std::unexpected("no resource has the id " + std::to_string(rid));
}

}  // namespace platform::updater
