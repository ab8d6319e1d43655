// The update-feed binding: before the plug-ins are registered, every configured updater endpoint
// is rewritten to the feed of this build's major version (".../ornit/latest.json" becomes
// ".../ornit-1/latest.json"), so a build is only ever offered updates of its own major. Any doubt
// empties the list instead (fail closed: no updates rather than the wrong ones). The outcome is
// kept in a process-wide slot and recorded once the recorder has its directory.
#pragma once

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/app_context.h"

namespace app {
class DiagPort;
}

namespace app::update_feed {

inline constexpr unsigned COMPILED_MAJOR = 1;

struct Bound {
    std::string endpoint;  // the first rewritten endpoint
};
struct FailedClosed {
    std::string reason;
};
struct NotConfigured {};
using FeedBinding = std::variant<Bound, FailedClosed, NotConfigured>;

// One endpoint rewritten to the feed of `major`, or why it cannot be.
std::expected<std::string, std::string> feed_endpoint(std::string_view url, unsigned major);

// Rewrites (or empties) the updater's endpoints in the plug-in settings and answers the outcome;
// a failure prints its line on `err`. Pure apart from that line: the slot is bind()'s.
FeedBinding bind_config(AppConfig& config, unsigned major, std::FILE* err);

// The start-up binding with the compiled major; stores the outcome (only the first call does).
void bind(AppConfig& config);
std::optional<FeedBinding> binding();

// Records the stored outcome (nothing for NotConfigured or when nothing was bound).
void report_binding(DiagPort& diag);
void report(DiagPort& diag, const std::optional<FeedBinding>& outcome, unsigned major);

}  // namespace app::update_feed
