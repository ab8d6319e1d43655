// /library/*: the list of libraries and their states, indexing runs, index
// upkeep and the folders of each library.
#include "http_reply.h"
#include "http_request.h"
#include "library_admin.h"
#include "routes.h"

#include <httplib.h>

namespace sidecar {
namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::json;

// Builds both fields in one pass over the roots. "paths" is a list that keeps their order, while
// "source_paths" is an object keyed by path, so two roots with an equal path would share one entry
// holding the later source. Reading the setup, saving it and removing a library answer with this
// shape, so a field added here shows up in all three replies.
json setup_json(const ServiceConfig& c) {
  json paths = json::array(), sources = json::object();
  for (const auto& r : c.library_roots) {
    paths.push_back(r.path);
    sources[r.path] = r.source_path;
  }
  return {{"paths", paths}, {"source_paths", sources}};
}

void get_status(const RouteContext& cx, const Request&, Response& res) { envelope_ok(res, cx.lib.status_json()); }

void get_setup(const RouteContext& cx, const Request&, Response& res) { envelope_ok(res, setup_json(cx.lib.config())); }

void post_setup(const RouteContext& cx, const Request& req, Response& res) {
  auto body = body_json(req);
  if (!body) return fail(res, body.error());
  auto wanted = requested_roots(*body, cx.lib.config());
  if (!wanted) return fail(res, wanted.error());
  // The new list is moved in, so `wanted` must not be read after this call. The reply is built
  // from the configuration that came back, not from what the client sent.
  auto saved = replace_libraries(cx.lib, std::move(*wanted));
  if (!saved) return fail(res, saved.error());
  envelope_ok(res, setup_json(*saved));
}

void post_remove(const RouteContext& cx, const Request& req, Response& res) {
  auto body = body_json(req);
  if (!body) return fail(res, body.error());
  auto path = str_field(*body, "path");
  if (!path) return fail(res, path.error());
  auto removed = remove_library(cx.lib, *path);
  if (!removed) return fail(res, removed.error());
  auto data = setup_json(removed->config);
  data["removed_files"] = removed->removed_files;
  envelope_ok(res, data);
}

// Carries out both flag routes: `key` names the flag in the request body and again in the reply,
// while `member` picks the field to set. The caller must pass a matching pair, as nothing here
// ties the two together. With "ignored", a body of {"path": p, "ignored": true} is answered with
// the path that set_library_flag returned and "ignored": true.
void set_root_flag(const RouteContext& cx, const Request& req, Response& res, const char* key,
                   bool LibraryRoot::*member) {
  auto body = body_json(req);
  if (!body) return fail(res, body.error());
  auto path = str_field(*body, "path");
  if (!path) return fail(res, path.error());
  auto flag = bool_field(*body, key, std::nullopt);
  if (!flag) return fail(res, flag.error());
  auto norm = set_library_flag(cx.lib, *path, member, *flag);
  if (!norm) return fail(res, norm.error());
  json data = {{"path", *norm}, {key, *flag}};
  // The flag has been set by now, so an unreachable folder is reported inside a successful reply
  // instead of failing the request. Comparing the member pointer keeps this note to the enabled
  // route, and there to switching a library on.
  if (member == &LibraryRoot::enabled && *flag && !cx.lib.root_reachable(*norm))
    data["reaudit_error"] = "The library folder cannot be reached right now; its index is kept.";
  envelope_ok(res, data);
}

void post_ignore(const RouteContext& cx, const Request& req, Response& res) {
  set_root_flag(cx, req, res, "ignored", &LibraryRoot::ignored);
}

void post_enabled(const RouteContext& cx, const Request& req, Response& res) {
  set_root_flag(cx, req, res, "enabled", &LibraryRoot::enabled);
}

// Resolves the whole list of folders before anything starts, so one bad entry refuses the request
// and no run begins. A missing "paths", a null and an empty list come to the same thing:
// start_rescan gets no roots.
void post_rescan(const RouteContext& cx, const Request& req, Response& res) {
  auto body = body_json(req);
  if (!body) return fail(res, body.error());
  auto force = bool_field(*body, "force", false);
  if (!force) return fail(res, force.error());
  RescanRequest r{*force, {}};
  if (body->contains("paths") && !(*body)["paths"].is_null()) {
    if (!(*body)["paths"].is_array()) return fail(res, invalid_request("paths must be a list"));
    const char* not_a_library = "paths must be library folders";
    // One copy of the configuration serves the whole loop, so the paths of a request are checked
    // against the same set of libraries even if the settings change meanwhile.
    auto cfg = cx.lib.config();
    for (const auto& p : (*body)["paths"]) {
      if (!p.is_string()) return fail(res, invalid_request(not_a_library));
      auto root = configured_library(cfg, p.get<std::string>(), not_a_library);
      if (!root) return fail(res, root.error());
      r.roots.push_back(root->path);
    }
  }
  cx.lib.start_rescan(r);
  envelope_ok(res, {{"started", true}});
}

void post_stop(const RouteContext& cx, const Request&, Response& res) {
  // Read before the stop is requested: afterwards the run might already have ended, and the reply
  // would deny that there was something to stop. The request is made even when nothing was
  // running, with "stopping" false.
  bool was = cx.lib.busy();
  cx.lib.request_stop();
  envelope_ok(res, {{"stopping", was}});
}

void post_repair(const RouteContext& cx, const Request&, Response& res) {
  if (auto idle = require_idle(cx.lib, true); !idle) return fail(res, idle.error());
  // Being idle a moment ago does not guarantee a start, so a refusal here gets its own answer, 503
  // with the text start_repair gave.
  if (auto started = cx.lib.start_repair(); !started) return fail(res, {503, started.error()});
  envelope_ok(res, {{"started", true}});
}

void post_keyword_update(const RouteContext& cx, const Request&, Response& res) {
  auto n = update_keyword_index(cx.lib);
  if (!n) return fail(res, n.error());
  envelope_ok(res, {{"state", "keyed"}, {"files", *n}});
}

void post_keyword_ignore(const RouteContext& cx, const Request& req, Response& res) {
  auto body = body_json(req);
  if (!body) return fail(res, body.error());
  auto flag = bool_field(*body, "ignored", std::nullopt);
  if (!flag) return fail(res, flag.error());
  // The flag and its entry in `unread` change in one edit, so that they are saved together;
  // erasing an entry that is not there does nothing. The closing 500 is the status for settings
  // that cannot be saved, where the device settings choose 400.
  auto saved = change_config(
      cx.lib,
      [&](ServiceConfig& c) -> std::expected<void, ServiceError> {
        c.keyword_update_ignored = *flag;
        c.unread.erase(kUnreadKeywordUpdateIgnored);
        return {};
      },
      500);
  if (!saved) return fail(res, saved.error());
  envelope_ok(res, {{"ignored", *flag}});
}

void post_rehash(const RouteContext& cx, const Request& req, Response& res) {
  auto body = body_json(req);
  if (!body) return fail(res, body.error());
  auto path = str_field(*body, "path");
  if (!path) return fail(res, path.error());
  auto refreshed = refresh_fingerprints(cx.lib, *path);
  if (!refreshed) return fail(res, refreshed.error());
  envelope_ok(res, {{"refreshed", *refreshed}});
}

void post_remap(const RouteContext& cx, const Request& req, Response& res) {
  auto body = body_json(req);
  if (!body) return fail(res, body.error());
  auto old_root = str_field(*body, "old_root");
  if (!old_root) return fail(res, old_root.error());
  auto new_root = str_field(*body, "new_root");
  if (!new_root) return fail(res, new_root.error());
  auto force = bool_field(*body, "force", false);
  if (!force) return fail(res, force.error());
  auto moved = remap_library(cx.lib, *old_root, *new_root, *force);
  if (!moved) return fail(res, moved.error());
  envelope_ok(res, {{"new_root", moved->new_root},
                    {"fingerprint_drift", {{"checked", moved->checked}, {"changed", moved->changed}}}});
}

void get_folders(const RouteContext& cx, const Request&, Response& res) {
  json libs = json::array();
  for (const auto& r : cx.lib.config().library_roots) {
    auto folders = library_folders(cx.lib.store(), r.path);
    // One library whose folders cannot be read fails the whole request, so a client never takes a
    // partial list for the full one. With no libraries configured the reply is an empty list.
    if (!folders) return fail(res, storage_failure(folders.error()));
    libs.push_back({{"path", r.path}, {"folders", json(*folders)}});
  }
  envelope_ok(res, {{"libraries", libs}});
}

const Route kRoutes[] = {
    {Method::Get, "/library/status", get_status},
    {Method::Get, "/library/setup", get_setup},
    {Method::Post, "/library/setup", post_setup},
    {Method::Post, "/library/remove", post_remove},
    {Method::Post, "/library/ignore", post_ignore},
    {Method::Post, "/library/enabled", post_enabled},
    {Method::Post, "/library/rescan", post_rescan},
    {Method::Post, "/library/stop", post_stop},
    {Method::Post, "/library/repair-index", post_repair},
    {Method::Post, "/library/keyword-update", post_keyword_update},
    {Method::Post, "/library/keyword-update/ignore", post_keyword_ignore},
    {Method::Post, "/library/rehash", post_rehash},
    {Method::Post, "/library/remap", post_remap},
    {Method::Get, "/library/folders", get_folders},
};

}  // namespace

std::span<const Route> library_routes() { return kRoutes; }

}  // namespace sidecar
