/*
 * Derives update endpoints for one major version from the configured ones and remembers how that
 * went. bind() lets bind_config() edit the settings in place: it compares the configured version's
 * major, then passes the endpoints through feed_endpoint(), where a single refusal discards the
 * whole list. The outcome goes into a slot guarded by a mutex, from which report_binding() later
 * makes a diagnostics record. Binding therefore has to come before both the reading of the
 * endpoints and the report.
 */
#include "app/update_feed.h"

#include <charconv>
#include <mutex>

#include "app/diag_port.h"

namespace app::update_feed {
namespace {

constexpr std::string_view kLatest = "/latest.json";

std::mutex g_mu;
std::optional<FeedBinding> g_binding;  // set once, guarded by g_mu

std::optional<unsigned> major_of(std::string_view version) {
    unsigned major = 0;
    auto [p, ec] = std::from_chars(version.data(), version.data() + version.size(), major);
    if (ec != std::errc() || p == version.data()) return std::nullopt;
    // The digits must be followed by the end or a dot: "1.4.2" and "1" give 1, while "1-beta"
    // gives nothing. "v1" and a number too large for unsigned have already failed in from_chars.
    if (p != version.data() + version.size() && *p != '.') return std::nullopt;
    return major;
}

// Already bound to a major ("ornit-1", "ornit-"), or no channel name at all.
bool not_a_channel(std::string_view segment) {
    if (segment.empty()) return true;
    std::size_t dash = segment.rfind('-');
    if (dash == std::string_view::npos) return false;
    // Only digits after the last dash mean a bound feed, and an empty tail passes this loop as
    // well. "ornit-beta" leaves it at the 'b' and stays a usable channel name.
    for (char c : segment.substr(dash + 1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

std::expected<std::string, std::string> feed_endpoint(std::string_view url, unsigned major) {
    const std::string u(url);
    if (url.size() < kLatest.size() || !url.ends_with(kLatest)) {
        return std::unexpected("update endpoint '" + u + "' does not end in /latest.json");
    }
    std::string_view prefix = url.substr(0, url.size() - kLatest.size());
    std::size_t sep = prefix.find("://");
    if (sep == std::string_view::npos) return std::unexpected("malformed update endpoint '" + u + "'");
    std::size_t slash = prefix.rfind('/');
    if (slash == std::string_view::npos || slash < sep + 3) {
        return std::unexpected("update endpoint '" + u + "' has no feed segment to derive the " + std::to_string(major) +
                               ".x feed from");
    }
    std::string_view segment = prefix.substr(slash + 1);
    std::string_view base = url.substr(0, slash);
    if (not_a_channel(segment)) {
        return std::unexpected("update endpoint '" + u + "' has feed segment '" + std::string(segment) +
                               "', which is not a channel feed");
    }
    return std::string(base) + "/" + std::string(segment) + "-" + std::to_string(major) + std::string(kLatest);
}

FeedBinding bind_config(AppConfig& config, unsigned major, std::FILE* err) {
    if (!config.plugins.is_object()) return NotConfigured{};
    auto updater = config.plugins.find("updater");
    if (updater == config.plugins.end() || !updater->is_object()) return NotConfigured{};
    auto endpoints = updater->find("endpoints");
    if (endpoints == updater->end() || !endpoints->is_array()) return NotConfigured{};

    std::optional<std::string> reason;
    std::vector<std::string> rewritten;
    auto configured = major_of(config.version);
    // A version whose major cannot be read is treated like one of the wrong major: no endpoint is
    // even looked at.
    if (!configured || *configured != major) {
        reason = "the configured version '" + config.version + "' is not of major " + std::to_string(major) +
                 ", the major this build was compiled as; refusing to guess which feed it belongs to";
    } else {
        for (const auto& entry : *endpoints) {
            if (!entry.is_string()) {
                reason = "an updater endpoint is not a string";
                break;
            }
            // The first refusal ends the loop. Endpoints already rewritten are then dropped with
            // the rest, so the settings never hold a partly converted list.
            auto one = feed_endpoint(entry.get<std::string>(), major);
            if (!one) {
                reason = one.error();
                break;
            }
            rewritten.push_back(std::move(*one));
        }
    }
    if (reason) {
        *endpoints = Json::array();
        if (err) std::fprintf(err, "[update-feed] no update feed for this build: %s\n", reason->c_str());
        return FailedClosed{*reason};
    }
    // The new list is built aside and replaces the old one whole; `endpoints` points into
    // config.plugins, so that assignment is what changes the settings.
    Json list = Json::array();
    for (const auto& r : rewritten) list.push_back(r);
    *endpoints = std::move(list);
    // An empty array under a matching version has nothing that could be refused and ends here, not
    // as a failure.
    if (rewritten.empty()) return NotConfigured{};
    return Bound{rewritten.front()};
}

// Call this once per configuration. A second pass would meet the "ornit-1" it wrote itself, refuse
// it as already bound and empty the list, while the slot would still hold the first outcome.
void bind(AppConfig& config) {
    FeedBinding outcome = bind_config(config, COMPILED_MAJOR, stderr);
    // The lock covers the slot alone; the rewriting and the printing are already done.
    std::lock_guard lock(g_mu);
    if (!g_binding) g_binding = std::move(outcome);
}

std::optional<FeedBinding> binding() {
    std::lock_guard lock(g_mu);
    return g_binding;
}

void report(DiagPort& diag, const std::optional<FeedBinding>& outcome, unsigned major) {
    if (!outcome) return;
    if (const auto* b = std::get_if<Bound>(&*outcome)) {
        diag.emit(kLevelInfo, "updater.feed_bound", "update feed bound to this build's major",
                  {{"major", static_cast<std::int64_t>(major)}, {"endpoint", b->endpoint}});
    } else if (const auto* f = std::get_if<FailedClosed>(&*outcome)) {
        diag.emit(kLevelError, "updater.feed_failed_closed", "no update feed for this build",
                  {{"major", static_cast<std::int64_t>(major)}, {"reason", f->reason}});
    }
}

void report_binding(DiagPort& diag) { report(diag, binding(), COMPILED_MAJOR); }

}  // namespace app::update_feed
