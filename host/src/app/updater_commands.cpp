/*
 * Connects the page's updater calls to one Updater shared through the application's state
 * registry. dispatch_updater() first reads the arguments on the calling thread and packs the
 * command into a closure, then hands the closure, the Updater and the responder to the blocking
 * pool, where the work runs and is answered. The Updater is made by the first call whose arguments
 * are good, with settings read at that moment, so the feed binding must have run by then.
 * cancel_updates() reaches the same instance but does not create one.
 */
#include "app/updater_commands.h"

#include <chrono>
#include <memory>

#include "app/application.h"
#include "app/command_args.h"
#include "app/plugin_commands.h"
#include "app/runtime.h"
#include "models_heal/signature.h"

namespace app {

namespace fs = std::filesystem;
using platform::updater::Updater;

namespace {

// What the page's check waits at most when it names no time-out.
constexpr std::uint64_t kDefaultCheckTimeoutMs = 30'000;

std::shared_ptr<Updater> updater_of(Application& app) {
    if (auto u = app.states().get<Updater>()) return u;
    app.states().manage(std::make_shared<Updater>(updater_settings(app)));
    // Two threads may both find nothing and both build an Updater. manage() keeps the first, and
    // reading it back here gives both callers that one.
    return app.states().get<Updater>();
}

}  // namespace

platform::updater::Settings updater_settings(const Application& app) {
    platform::updater::Settings s;
    const AppConfig& config = app.context().config;
    s.current_version = config.version;
    // The key starts as an error, so a missing or non-string "pubkey" leaves a reason behind
    // instead of an empty key.
    s.key = std::unexpected(std::string("no update key is configured"));
    if (config.plugins.is_object()) {
        auto updater = config.plugins.find("updater");
        if (updater != config.plugins.end() && updater->is_object()) {
            if (auto e = updater->find("endpoints"); e != updater->end() && e->is_array()) {
                // The binding has already emptied a list with anything doubtful in it.
                for (const auto& url : *e) {
                    if (url.is_string()) s.endpoints.push_back(url.get<std::string>());
                }
            }
            if (auto k = updater->find("pubkey"); k != updater->end() && k->is_string()) {
                s.key = models_heal::decode_pubkey(k->get<std::string>());
            }
            if (auto h = updater->find("dangerousInsecureTransportProtocol"); h != updater->end() && h->is_boolean()) {
                s.allow_http = h->get<bool>();
            }
        }
    }
    if (auto program = app.neighbours().running_program()) s.program = *program;
    const auto& data = app.dirs().app_data_dir;
    // Without a data directory the work falls back to the system's temporary one.
    s.work_dir = data ? *data : fs::temp_directory_path();
    return s;
}

bool dispatch_updater(Application& app, const std::string& name, const Json& args, Responder respond) {
    if (name != "plugin:updater|check" && name != "plugin:updater|download" && name != "plugin:updater|install" &&
        name != "plugin:resources|close") {
        return false;
    }
    // Arguments are read here, so a malformed call never reaches the pool.
    Args a(name, args);
    std::function<CommandAnswer(Updater&)> work;
    if (name == "plugin:updater|check") {
        auto timeout = a.optional_u64("timeout");
        // Two layers are told apart here: a malformed time-out is an error and is answered at
        // once, while an absent one is an empty optional and becomes 30,000 ms. The comma
        // expression answers and still returns true, because the name was recognised.
        if (!timeout) return respond(err(timeout.error())), true;
        work = [ms = std::chrono::milliseconds(timeout->value_or(kDefaultCheckTimeoutMs))](Updater& u) -> CommandAnswer {
            auto offer = u.check(ms);
            if (!offer) return err(offer.error());
            return ok(std::move(*offer));
        };
    } else if (name == "plugin:updater|download") {
        auto rid = a.u64("rid");
        if (!rid) return respond(err(rid.error())), true;
        // The key's presence is tested first because `args` is const, and the const operator[] of
        // nlohmann's JSON requires the key to exist. Absent and unusable channels both end as
        // nullopt and get the same error.
        auto channel = args.is_object() && args.contains("onEvent") ? channel_id(args["onEvent"]) : std::nullopt;
        if (!channel) return respond(err(invalid_args("onEvent", name, "expected a callback channel"))), true;
        // The ids are copied into the closure, but the application is held by reference and has to
        // outlive the queued download.
        work = [&app, rid = *rid, id = *channel](Updater& u) -> CommandAnswer {
            auto bytes = u.download(rid, [&app, id](const nlohmann::ordered_json& m) { app.send_channel(id, m); });
            if (!bytes) return err(bytes.error());
            return ok(*bytes);
        };
    } else if (name == "plugin:updater|install") {
        auto update = a.u64("updateRid");
        if (!update) return respond(err(update.error())), true;
        auto bytes = a.u64("bytesRid");
        if (!bytes) return respond(err(bytes.error())), true;
        work = [update = *update, bytes = *bytes](Updater& u) -> CommandAnswer {
            auto installed = u.install(update, bytes);
            if (!installed) return err(installed.error());
            return ok();
        };
    } else {
        auto rid = a.u64("rid");
        if (!rid) return respond(err(rid.error())), true;
        work = [rid = *rid](Updater& u) -> CommandAnswer {
            auto closed = u.close(rid);
            if (!closed) return err(closed.error());
            return ok();
        };
    }
    auto updater = updater_of(app);
    // Both the queued job and the refusal below need the responder, so they share it. Just one of
    // them may use it: this relies on spawn_blocking() returning false only when the job will not
    // run.
    auto shared = std::make_shared<Responder>(std::move(respond));
    bool queued = app.runtime().spawn_blocking([updater, work = std::move(work), shared] { (*shared)(work(*updater)); });
    if (!queued) (*shared)(err("`" + name + "` refused: the application is shutting down"));
    return true;
}

void cancel_updates(Application& app) {
    if (auto u = app.states().get<Updater>()) u->cancel();
}

}  // namespace app
